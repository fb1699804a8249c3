"""The whole-graph workload: shapes that read most of the graph, where a query cannot start from
one node. Same form as queries.py's QUERIES (name, parameters from meta.json's params, whether
the row order is fixed, the text, and the peer's text where its dialect differs); run with
`run.py --workload shapes`.

  S1 every relationship whose source passes a property filter, counted per type;
  S2 triangles over one type, each relationship filtered on a relationship property;
  S3 every node passing a property filter, counted per label;
  S4 a one-hop expansion into a target written without its label (one label per type on the
     generator's data), ordered, LIMIT;
  S5 a count of partners of one label over a type whose partners all carry it.

The peer has no `labels(n)` (its `label(n)` gives the one label of a node) and compares its
TIMESTAMP columns with timestamps, not with the texts velkor's side stores.
"""

SHAPES = [
    dict(name="S1_type_counts", params=["min_num"], ordered=False,
         text="MATCH (a)-[r]->(b) WHERE a.num >= $min_num RETURN type(r) AS t, count(*) AS n",
         peer="MATCH (a)-[r]->(b) WHERE a.num >= $min_num RETURN label(r) AS t, count(*) AS n"),
    dict(name="S2_dated_triangles", params=["date"], ordered=True,
         text="MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person), (a)-[r3:KNOWS]->(c) "
              "WHERE r1.creationDate < $date AND r2.creationDate < $date AND r3.creationDate < $date "
              "AND a.num < b.num RETURN count(*) AS n",
         peer="MATCH (a:Person)-[r1:KNOWS]->(b:Person)-[r2:KNOWS]->(c:Person), (a)-[r3:KNOWS]->(c) "
              "WHERE r1.creationDate < timestamp($date) AND r2.creationDate < timestamp($date) "
              "AND r3.creationDate < timestamp($date) AND a.num < b.num RETURN count(*) AS n"),
    dict(name="S3_label_counts", params=["max_num"], ordered=False,
         text="MATCH (n) WHERE n.num < $max_num UNWIND labels(n) AS l RETURN l, count(*) AS n",
         peer="MATCH (n) WHERE n.num < $max_num UNWIND [label(n)] AS l RETURN l, count(*) AS n"),
    dict(name="S4_forum_posts", params=[], ordered=True,
         text="MATCH (f:Forum)-[:CONTAINER_OF]->(m) RETURN m.num AS post, f.num AS forum "
              "ORDER BY m.length DESC, m.num LIMIT 10"),
    dict(name="S5_tag_partners", params=[], ordered=True,
         text="MATCH (m:Post)-[:HAS_TAG]->(t:Tag) RETURN count(t) AS n"),
]
