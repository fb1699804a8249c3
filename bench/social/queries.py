"""The interactive-read workload: one text for both engines where both accept it.

Each query: a name, its Cypher text, the parameters it takes (names into meta.json's params),
whether its row order is fixed (ORDER BY over a unique key), and, where the peer's dialect
differs, the peer's text. Integers `num` identify entities within their label.
"""

QUERIES = [
    dict(name="profile", params=["person"], ordered=True,
         text="MATCH (p:Person {num: $person}) RETURN p.firstName, p.lastName, p.gender, p.city"),
    dict(name="recent_posts", params=["person"], ordered=True,
         text="MATCH (p:Person {num: $person})<-[:HAS_CREATOR]-(m:Post) "
              "RETURN m.num, m.length ORDER BY m.creationDate DESC, m.num ASC LIMIT 10"),
    dict(name="friends", params=["person"], ordered=True,
         text="MATCH (p:Person {num: $person})-[:KNOWS]-(f:Person) "
              "RETURN f.num, f.firstName, f.lastName ORDER BY f.lastName, f.num LIMIT 20"),
    dict(name="fof_by_name", params=["person", "firstName"], ordered=True,
         text="MATCH (p:Person {num: $person})-[:KNOWS]-(f:Person)-[:KNOWS]-(ff:Person) "
              "WHERE ff.num <> $person AND ff.firstName = $firstName "
              "RETURN DISTINCT ff.num, ff.lastName ORDER BY ff.lastName, ff.num LIMIT 20"),
    dict(name="fof_count", params=["person"], ordered=True,
         text="MATCH (p:Person {num: $person})-[:KNOWS]-(f:Person)-[:KNOWS]-(ff:Person) "
              "WHERE ff.num <> $person RETURN count(DISTINCT ff.num) AS n"),
    dict(name="friends_in_city", params=["person", "city"], ordered=True,
         text="MATCH (p:Person {num: $person})-[:KNOWS]-(f:Person) WHERE f.city = $city "
              "RETURN count(f) AS n"),
    dict(name="shortest_path", params=["person", "person2"], ordered=True,
         text="MATCH path = shortestPath((a:Person {num: $person})-[:KNOWS*]-(b:Person {num: $person2})) "
              "RETURN length(path) AS hops",
         peer="MATCH path = (a:Person {num: $person})-[:KNOWS* SHORTEST 1..30]-(b:Person {num: $person2}) "
              "RETURN length(path) AS hops"),
    dict(name="friend_triangles", params=["person"], ordered=True,
         text="MATCH (p:Person {num: $person})-[:KNOWS]-(a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(p) "
              "WHERE a.num < b.num RETURN count(*) AS n"),
    dict(name="triangle_count", params=[], ordered=True,
         text="MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person), (a)-[:KNOWS]->(c) "
              "RETURN count(*) AS n"),
    dict(name="friends_post_tags", params=["person"], ordered=True,
         text="MATCH (p:Person {num: $person})-[:KNOWS]-(f:Person)<-[:HAS_CREATOR]-(m:Post)-[:HAS_TAG]->(t:Tag) "
              "RETURN t.name, count(m) AS n ORDER BY n DESC, t.name LIMIT 10"),
    dict(name="replies", params=["post"], ordered=True,
         text="MATCH (m:Post {num: $post})<-[:REPLY_OF]-(c:Comment)-[:HAS_CREATOR]->(a:Person) "
              "RETURN c.num, a.num ORDER BY c.num"),
    dict(name="reply_tree", params=["post"], ordered=True,
         text="MATCH (c:Comment)-[:REPLY_OF*1..3]->(m:Post {num: $post}) RETURN count(c) AS n"),
    dict(name="persons_per_city", params=[], ordered=True,
         text="MATCH (p:Person) RETURN p.city, count(*) AS n ORDER BY n DESC, p.city LIMIT 10"),
    dict(name="largest_forums", params=[], ordered=True,
         text="MATCH (f:Forum)-[:HAS_MEMBER]->(p:Person) RETURN f.num, count(p) AS n "
              "ORDER BY n DESC, f.num LIMIT 10"),
    dict(name="active_friends", params=["person"], ordered=True,
         text="MATCH (p:Person {num: $person})-[:KNOWS]-(f:Person)<-[:HAS_CREATOR]-(m) "
              "RETURN f.num, count(m) AS n ORDER BY n DESC, f.num LIMIT 10"),
    dict(name="tag_lengths", params=[], ordered=False,
         text="MATCH (t:Tag)<-[:HAS_TAG]-(m:Post) WHERE t.num <= 20 "
              "RETURN t.name, count(m) AS n, sum(m.length) AS total"),
]


def bind(query, params):
    """The parameter dictionary of one query, from the generator's chosen values."""
    return {k: params[k] for k in query["params"]}
