"""A first use of velkor: run with `make run`.

Opens a namespace in a local directory, stages a few people and who knows whom, commits the
batch, flushes it into sorted tables, then opens the namespace again and reads it back.
"""
import tempfile
import uuid

import velkor

print(f"velkor {velkor.__version__}")

with tempfile.TemporaryDirectory() as root:
    uri = f"file://{root}?ns=quickstart"

    client = velkor.Client(uri)
    ada, alan, grace = (str(uuid.uuid4()) for _ in range(3))
    client.upsert_node("Person", ada, {"name": "Ada", "born": 1815})
    client.upsert_node("Person", alan, {"name": "Alan", "born": 1912})
    client.upsert_node_with_labels(["Person", "Admiral"], grace, {"name": "Grace", "born": 1906})
    client.upsert_edge("KNOWS", ada, alan, {"since": 1936})
    client.upsert_edge("KNOWS", ada, grace, {"since": 1944})
    print("committed up to LSN", client.commit())
    client.flush()
    print("flushed into", client.store_repr(), "under", client.namespace_prefix())
    del client  # nothing is written on the way out; the data is already durable

    client = velkor.Client(uri)  # a fresh writer session on the same namespace
    by_id = {}
    for person in client.scan_label("Person"):
        by_id[person["id"]] = person["properties"]["name"]
        print(f"  {person['properties']['name']:<6} labels={person['labels']} born={person['properties']['born']}")
    for edge in client.out_edges("KNOWS", ada):
        print(f"  Ada knows {by_id[edge['dst']]} since {edge['properties']['since']}")
    print("Grace as Admiral:", client.lookup_node("Admiral", grace)["properties"])
