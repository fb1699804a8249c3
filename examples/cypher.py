"""Cypher from Python: run with `make run`.

Builds a small graph of people and who knows whom (staged with merge_nodes / merge_edges and
committed), then asks it questions with Client.cypher and, from a coroutine, Client.acypher.
"""
import asyncio
import datetime
import tempfile
import uuid

import velkor

with tempfile.TemporaryDirectory() as root:
    client = velkor.Client(f"file://{root}?ns=cypher")
    people = {name: str(uuid.uuid4()) for name in ("Ada", "Alan", "Grace", "Edsger")}
    client.merge_nodes("Person", [{"id": i, "name": n, "born": b}
                                  for (n, i), b in zip(people.items(), (1815, 1912, 1906, 1930))])
    knows = [("Ada", "Alan", 1936), ("Alan", "Grace", 1944), ("Grace", "Edsger", 1960), ("Ada", "Grace", 1950)]
    client.merge_edges("KNOWS", [{"src": people[a], "dst": people[b], "since": s} for a, b, s in knows])
    client.commit()

    result = client.cypher("MATCH (p:Person) WHERE p.born > $year RETURN p.name AS name, p.born AS born "
                           "ORDER BY born", {"year": 1900})
    print(result)
    for row in result.rows():
        print(f"  {row['name']:<7} born {row['born']}")

    two_hops = client.cypher("MATCH (a:Person {name: 'Ada'})-[:KNOWS]->()-[:KNOWS]->(c) "
                             "RETURN DISTINCT c.name AS name ORDER BY name")
    print("Ada reaches in two hops:", [r["name"] for r in two_hops.rows()])

    path = client.cypher("MATCH p = (:Person {name: 'Alan'})-[:KNOWS]->(b) RETURN p").first()["p"]
    print("a path:", " -> ".join(e["properties"].get("name") or e["edge_type"] for e in path))

    when = datetime.datetime(2024, 5, 1, 12, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    print("parameters round-trip:", client.cypher("RETURN $at AS at", {"at": when}).first())

    async def ask():
        counts = await asyncio.gather(*(client.acypher("MATCH (p:Person {name: $n})-[:KNOWS]->(f) "
                                                       "RETURN count(f) AS friends", {"n": n}) for n in people))
        return {n: r.first()["friends"] for n, r in zip(people, counts)}

    print("friends, asked concurrently:", asyncio.run(ask()))
