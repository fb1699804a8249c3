"""Client.cypher: arguments, the pipeline's failures as Python exceptions, parameter and result
conversions, and QueryResult (rows, first, len, repr, columns, Arrow / pandas / polars)."""
import datetime
import decimal
import fractions
import importlib.util
import sys
import types
import uuid

import pytest

import velkor

from conftest import needs_query_writes, new_id

UTC = datetime.timezone.utc
A, B, C = sorted(new_id() for _ in range(3))


@pytest.fixture
def graph(client):
    """A -KNOWS-> B -KNOWS-> C; A is Person and Admin."""
    client.upsert_node_with_labels(["Person", "Admin"], A, {"name": "Ada", "age": 36})
    client.upsert_node("Person", B, {"name": "Bo"})
    client.upsert_node("Person", C, {"name": "Cy", "vec": [0.5, 0.1]})
    client.upsert_edge("KNOWS", A, B, {"since": 2001})
    client.upsert_edge("KNOWS", B, C, {})
    client.commit()
    return client


def echo(client, value):
    return client.cypher("RETURN $v AS v", {"v": value}).first()["v"]


# --- arguments and failures ---------------------------------------------------------------------

_OUT_OF_MEMORY_SCRIPT = r"""
import asyncio, resource
import velkor

c = velkor.Client("memory://oom")


async def awaited(query):
    return await c.acypher(query)


asyncio.run(awaited("RETURN 1 AS x"))  # the worker threads exist before the limit
with open("/proc/self/status") as f:
    mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
limit = mapped + (512 << 20)  # what the process maps now and a margin: a large allocation fails
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
big = "RETURN size(range(1, 1000000000)) AS n"
for name, run in [("cypher", lambda: c.cypher(big)), ("acypher", lambda: asyncio.run(awaited(big)))]:
    try:
        run()
        print(name, "no failure")
    except Exception as e:  # an allocation failure must be catchable here
        print(name, type(e).__name__, e)
print("after", c.cypher("RETURN 2 AS y").first())
"""


def test_running_out_of_memory_raises_memory_error():
    """An allocation failure inside a query reaches Python as MemoryError, which `except
    Exception` catches, and the client stays usable."""
    import os
    import subprocess

    # Neither the value cap nor the memory budget stops it first: the allocation itself fails.
    env = dict(os.environ, VELKOR_MAX_LIST_ELEMENTS=str(10**15), VELKOR_MAX_QUERY_MEMORY=str(10**18))
    p = subprocess.run([sys.executable, "-c", _OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True, env=env,
                       timeout=120)
    assert p.returncode == 0, p.stderr[-3000:]
    assert p.stdout.splitlines() == [
        "cypher MemoryError velkor: out of memory",
        "acypher MemoryError velkor: out of memory",
        "after {'y': 2}",
    ], p.stdout + p.stderr[-3000:]


def test_params_absent_none_and_empty_agree(client):
    for r in (client.cypher("RETURN 1 AS one"), client.cypher("RETURN 1 AS one", None),
              client.cypher(query="RETURN 1 AS one", params={})):
        assert r.columns == ["one"] and r.rows() == [{"one": 1}]


@pytest.mark.parametrize("call, exc, text", [
    (lambda c: c.cypher(), TypeError, "query"),
    (lambda c: c.cypher(1), TypeError, "argument 'query'"),
    (lambda c: c.cypher("RETURN 1", [1]), TypeError, "argument 'params'"),
    (lambda c: c.cypher("RETURN 1", {1: 2}), TypeError, "cannot be converted to 'str'"),
    (lambda c: c.cypher("RETURN 1", {"v": (1, 2)}), ValueError, "unsupported Python value for Cypher parameter: tuple"),
    (lambda c: c.cypher("RETURN 1", {"v": {"k": {1: None}}}), TypeError, "cannot be converted to 'str'"),
    (lambda c: c.cypher("RETURN \ud800"), UnicodeEncodeError, ""),
])
def test_argument_errors(client, call, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(client)


# A tuple's refusal carries a note (test_arguments.py).
@pytest.mark.parametrize("value", [{1}, bytearray(b"x"), range(2), datetime.time(1), datetime.timedelta(1),
                                   object(), 10**400, "\udc80"])
def test_unsupported_parameters_name_their_type(client, value):
    with pytest.raises(ValueError) as e:
        echo(client, value)
    assert str(e.value) == f"unsupported Python value for Cypher parameter: {type(value).__name__}"
    assert not hasattr(e.value, "__notes__")


def test_a_uuid_parameter_is_refused_with_a_note_to_pass_its_text(client):
    value = uuid.uuid4()
    with pytest.raises(ValueError) as e:
        echo(client, value)
    assert str(e.value) == "unsupported Python value for Cypher parameter: UUID"
    assert e.value.__notes__ == ["Pass a UUID as its text: str(value)."]
    assert echo(client, str(value)) == str(value)


def test_pipeline_failures(graph):
    with pytest.raises(ValueError) as e:
        graph.cypher("MATCH (n:Person")
    assert str(e.value).startswith("Cypher parse error [")
    assert str(e.value).count("Cypher parse error") == 1
    with pytest.raises(ValueError, match=r"^Cypher lower error: BindingNotFound"):
        graph.cypher("MATCH (n:Person) RETURN m")
    with pytest.raises(RuntimeError) as e:
        graph.cypher("RETURN 1 / 0 AS x")
    assert str(e.value).startswith("Cypher execution error: EvalError: integer division by zero at ")
    assert graph.cypher("MATCH (n:Person) RETURN count(n) AS n").first() == {"n": 3}  # still usable


def test_reads_see_committed_state_only(graph):
    graph.upsert_node("Person", new_id(), {"name": "Staged"})
    names = [r["name"] for r in graph.cypher("MATCH (n:Person) RETURN n.name AS name ORDER BY name").rows()]
    assert names == ["Ada", "Bo", "Cy"]


def test_write_query_commits_with_what_was_staged(file_uri):
    client = velkor.Client(file_uri)
    needs_query_writes(client)
    staged = new_id()
    client.upsert_node("Person", staged, {"name": "Staged"})
    created = client.cypher("CREATE (n:Person {name: $name}) RETURN n", {"name": "Made"}).first()["n"]
    assert created["_kind"] == "node" and created["labels"] == ["Person"]
    assert client.commit() is None  # nothing left pending: the query committed the whole batch
    other = velkor.Client(file_uri)
    assert other.lookup_node("Person", created["id"])["properties"] == {"name": "Made"}
    assert other.lookup_node("Person", staged)["properties"] == {"name": "Staged"}


def test_failed_write_query_leaves_none_of_its_writes(client):
    needs_query_writes(client)
    staged = new_id()
    client.upsert_node("Person", staged, {"name": "Staged"})
    with pytest.raises(RuntimeError, match="^Cypher execution error: "):
        client.cypher("CREATE (n:Person {name: 'x'}) SET n.v = 1 / 0")
    client.commit()  # what was staged before the query stays pending; the query's own writes do not
    assert client.cypher("MATCH (n:Person) RETURN n.name AS name").rows() == [{"name": "Staged"}]


# --- parameters in, values out -------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (True, True),
    (1, 1),
    (-1, -1),
    (-1.0, -1.0),
    (2**63, 9223372036854775808.0),
    (decimal.Decimal("0.5"), 0.5),
    (fractions.Fraction(1, 4), 0.25),
    ("é", "é"),
    (b"", b""),
    (b"\x00\xff", b"\x00\xff"),
    ([1, "a", [2.5]], [1, "a", [2.5]]),
    ([0.5, 0.25], [0.5, 0.25]),
    ({"b": {"a": None}, "B": [], "a": 1}, {"B": [], "a": 1, "b": {"a": None}}),
    (datetime.date(1969, 12, 31), datetime.date(1969, 12, 31)),
    (datetime.date(1, 1, 1), datetime.date(1, 1, 1)),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC), datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)),
    (datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
     datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    # An aware datetime in another zone is the same instant in UTC, never its calendar day.
    (datetime.datetime(2024, 1, 2, 5, 4, 5, 6, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
     datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)),
    (datetime.datetime(2024, 1, 1, 23, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
     datetime.datetime(2024, 1, 2, 4, 30, tzinfo=UTC)),
    # A naive datetime is taken as UTC: its time of day is kept, it never becomes a date.
    (datetime.datetime(2024, 1, 2, 23, 59), datetime.datetime(2024, 1, 2, 23, 59, tzinfo=UTC)),
    (datetime.datetime(2024, 1, 2), datetime.datetime(2024, 1, 2, tzinfo=UTC)),
    (datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
])
def test_parameter_round_trip(client, value, expected):
    got = echo(client, value)
    assert got == expected and type(got) is type(expected)


def test_pandas_timestamp_keeps_its_time(client):
    pd = pytest.importorskip("pandas")
    cases = [
        (pd.Timestamp("2024-01-02 03:04:05.000006"), datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)),
        (pd.Timestamp("2024-01-02 03:04:05.000006789"), datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)),
        (pd.Timestamp("2024-01-02 05:04:05", tz="Etc/GMT-2"), datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)),
        (pd.Timestamp("2024-01-02"), datetime.datetime(2024, 1, 2, tzinfo=UTC)),
    ]
    for value, expected in cases:
        got = echo(client, value)
        assert got == expected and type(got) is datetime.datetime, value


def test_zoneinfo_datetime_is_its_instant(client):
    zoneinfo = pytest.importorskip("zoneinfo")
    try:
        paris = zoneinfo.ZoneInfo("Europe/Paris")
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("no time zone data")
    assert echo(client, datetime.datetime(2024, 7, 1, 12, tzinfo=paris)) == datetime.datetime(2024, 7, 1, 10,
                                                                                             tzinfo=UTC)


def test_parameter_kinds_reach_the_engine(client):
    r = client.cypher("RETURN $b = true AS b, $i + 1 AS i, $f * 2 AS f, size($l) AS l, $m.k AS m",
                      {"b": True, "i": 41, "f": 1.25, "l": [1, 2, 3], "m": {"k": "v"}})
    assert r.first() == {"b": True, "i": 42, "f": 2.5, "l": 3, "m": "v"}
    assert echo(client, 1) is not True and echo(client, True) is True


def test_subclasses_and_index_objects(client):
    class Idx:
        def __index__(self):
            return 7

    class S(str):
        pass

    class L(list):
        pass

    class D(dict):
        pass

    assert echo(client, Idx()) == 7
    assert echo(client, L([S("x")])) == ["x"]
    assert echo(client, D(a=1)) == {"a": 1}
    assert client.cypher(S("RETURN $v AS v"), D(v=1)).first() == {"v": 1}


def test_numpy_scalars(client):
    numpy = pytest.importorskip("numpy")
    assert echo(client, numpy.bool_(True)) is True
    assert echo(client, numpy.int64(5)) == 5
    assert echo(client, numpy.float32(0.5)) == 0.5


def test_deep_and_self_containing_parameters_raise(client):
    loop = []
    loop.append(loop)
    cyclic = {}
    cyclic["me"] = cyclic
    deep = []
    for _ in range(100_000):
        deep = [deep]
    for value in (loop, cyclic, deep):
        with pytest.raises(RecursionError):
            echo(client, value)
    assert echo(client, [[[[1]]]]) == [[[[1]]]]


def test_dict_changed_by_a_value_conversion(client):
    params = {}

    class Grows:
        def __index__(self):
            params.update({f"k{i}": i for i in range(100)})
            return 1

    params["a"] = Grows()
    assert client.cypher("RETURN $a AS a", params).first() == {"a": 1}


def test_nodes_relationships_and_paths(graph):
    row = graph.cypher("MATCH p = (a:Admin)-[r:KNOWS]->(b) RETURN a, r, b, p").first()
    ada = {"_kind": "node", "id": A, "label": "Admin", "labels": ["Admin", "Person"],
           "properties": {"age": 36, "name": "Ada"}}
    bo = {"_kind": "node", "id": B, "label": "Person", "labels": ["Person"], "properties": {"name": "Bo"}}
    knows = {"_kind": "rel", "edge_type": "KNOWS", "src": A, "dst": B, "properties": {"since": 2001}}
    assert row == {"a": ada, "r": knows, "b": bo, "p": [ada, knows, bo]}
    assert list(row["a"]) == ["_kind", "id", "label", "labels", "properties"]
    assert list(row["r"]) == ["_kind", "edge_type", "src", "dst", "properties"]
    two_hops = graph.cypher("MATCH (a:Person {_id: $id})-[:KNOWS]->()-[:KNOWS]->(c) RETURN c.name AS name, c.vec AS vec",
                            {"id": A})
    assert two_hops.rows() == [{"name": "Cy", "vec": [0.5, 0.10000000149011612]}]


# A look-up by id parses it, so every accepted spelling finds the node; the other forms compare
# the hyphenated lower-case text that id(n) returns, which no other spelling equals.
@pytest.mark.parametrize("query, with_text, other_spelling", [
    ("MATCH (n:Person {_id: $id}) RETURN n.name AS v", ["Bo"], ["Bo"]),
    ("MATCH (n:Person {_id: $id})-[:KNOWS]->(m) RETURN n.name AS v", ["Bo"], ["Bo"]),
    ("MATCH (n) WHERE id(n) = $id RETURN n.name AS v", ["Bo"], ["Bo"]),
    ("MATCH (n) WHERE elementId(n) = $id RETURN n.name AS v", ["Bo"], ["Bo"]),
    ("MATCH (n) WHERE id(n) = $id AND n.name = 'Bo' RETURN n.name AS v", ["Bo"], []),
    ("MATCH (n) WHERE id(n) IN $ids RETURN n.name AS v", ["Bo"], []),
    ("MATCH (n) WHERE n._id = $id RETURN n.name AS v", ["Bo"], []),
    ("MATCH (:Admin)-[:KNOWS]->(n:Person {_id: $id}) RETURN n.name AS v", ["Bo"], []),
    ("MATCH (n:Person) WHERE id(n) <> $id RETURN n.name AS v ORDER BY v", ["Ada", "Cy"], ["Ada", "Bo", "Cy"]),
    ("MATCH (n:Person {name: 'Bo'}) RETURN id(n) = $id AS v", [True], [False]),
])
def test_which_forms_take_every_spelling_of_an_id(graph, query, with_text, other_spelling):
    def values(id_text):
        return [row["v"] for row in graph.cypher(query, {"id": id_text, "ids": [id_text]}).rows()]

    assert values(B) == with_text
    for spelling in [B.upper(), B.replace("-", ""), "{" + B + "}", "urn:uuid:" + B]:
        assert values(spelling) == other_spelling, spelling


def test_merge_with_the_id_of_a_node_of_another_label_replaces_it(graph):
    needs_query_writes(graph)
    merged = graph.cypher("MERGE (n:Town {_id: $id}) ON CREATE SET n.created = true ON MATCH SET n.matched = true "
                          "RETURN n", {"id": B}).first()["n"]
    town = {"_kind": "node", "id": B, "label": "Town", "labels": ["Town"], "properties": {"created": True}}
    assert merged == town
    assert graph.cypher("MATCH (n) WHERE id(n) = $id RETURN n", {"id": B}).rows() == [{"n": town}]
    assert graph.cypher("MATCH (n:Person) RETURN n.name AS name ORDER BY name").rows() == [
        {"name": "Ada"}, {"name": "Cy"}]
    # Both of B's relationships, A -> B and B -> C, now meet the Town node.
    edges = graph.cypher("MATCH (a)-[r:KNOWS]->(b) RETURN id(a) AS a, labels(a) AS la, r.since AS since, "
                         "id(b) AS b, labels(b) AS lb ORDER BY a")
    assert edges.rows() == [
        {"a": A, "la": ["Admin", "Person"], "since": 2001, "b": B, "lb": ["Town"]},
        {"a": B, "la": ["Town"], "since": None, "b": C, "lb": ["Person"]},
    ]


# MERGE compares a node's `_id` with its id, in any spelling CREATE accepts: a stored node of the
# label matches and keeps what the pattern does not name; one that differs in a named property
# is replaced, as CREATE with `_id` replaces it, and the next MERGE (or row) matches what it made.
# Each query runs twice; the rows give (n.created, n.matched) of each run.
@pytest.mark.parametrize("merge, node, spelling, rows, first, second, labels, properties", [
    ("MERGE (n:Person {_id: $id})", A, str, [1], [(None, 1)], [(None, 1)],
     ["Admin", "Person"], {"name": "Ada", "age": 36, "matched": 1}),
    ("MERGE (n:Person {_id: $id, name: 'Ada'})", A, str.upper, [1], [(None, 1)], [(None, 1)],
     ["Admin", "Person"], {"name": "Ada", "age": 36, "matched": 1}),
    ("MERGE (n:Person {name: 'Ada', _id: $id})", A, lambda i: i.replace("-", ""), [1, 2],
     [(None, 1), (None, 2)], [(None, 1), (None, 2)], ["Admin", "Person"], {"name": "Ada", "age": 36, "matched": 2}),
    ("MERGE (n:Person {_id: $id, name: 'Al'})", A, str, [1], [(1, None)], [(1, 1)],
     ["Person"], {"name": "Al", "created": 1, "matched": 1}),
    ("MERGE (n:Person {_id: $id, name: 'Al'})", A, str, [1, 2], [(1, None), (1, 2)], [(1, 1), (1, 2)],
     ["Person"], {"name": "Al", "created": 1, "matched": 2}),
    ("MERGE (n:Person {_id: $id})-[:KNOWS]->(:Person {name: 'Bo'})", A, str.upper, [1], [(None, 1)], [(None, 1)],
     ["Admin", "Person"], {"name": "Ada", "age": 36, "matched": 1}),
    ("MATCH (a:Admin) MERGE (a)-[:KNOWS]->(n:Person {_id: $id})", B, lambda i: i.replace("-", ""), [1],
     [(None, 1)], [(None, 1)], ["Person"], {"name": "Bo", "matched": 1}),
], ids=["id", "upper-case id and property", "id without hyphens, two rows", "a property differs",
        "a property differs, two rows", "head of a relationship", "tail of a relationship"])
@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
def test_merge_with_the_id_of_a_node_of_its_label(graph, flushed, merge, node, spelling, rows, first, second, labels,
                                                  properties):
    needs_query_writes(graph)
    if flushed:
        graph.flush()
    query = (f"UNWIND $rows AS i {merge} ON CREATE SET n.created = i ON MATCH SET n.matched = i "
             "RETURN n.created AS created, n.matched AS matched")
    for expected in (first, second):
        got = graph.cypher(query, {"id": spelling(node), "rows": rows}).rows()
        assert [(r["created"], r["matched"]) for r in got] == expected
    assert graph.cypher("MATCH (n) WHERE id(n) = $id RETURN labels(n) AS l, properties(n) AS p",
                        {"id": node}).rows() == [{"l": labels, "p": properties}]
    # Nothing else was made, and the stored node's relationships stay.
    assert graph.cypher("MATCH (n) RETURN count(n) AS c").first() == {"c": 3}
    assert graph.cypher("MATCH (a)-[:KNOWS]->(b) RETURN id(a) AS a, id(b) AS b ORDER BY a").rows() == [
        {"a": A, "b": B}, {"a": B, "b": C}]


# MERGE with a `$parameter` map matches what has every entry of the map, compared as the same
# entries written out are (`_id` with a node's id); an empty map matches every node of the label
# or relationship between the ends. A value that is no map matches nothing and fails in the
# CREATE it falls to, writing nothing. `x` is the merged element; `touched` names each element
# that got `x.how` (a node by its name, a relationship by its ends' names) after the first run.
# A second run matches what the first matched or made.
KNOWS_ADA_BO = "MATCH (a:Person {name: 'Ada'}), (b:Person {name: 'Bo'}) MERGE (a)-[x:KNOWS $q]->(b)"
PERSONS = "MERGE (a:Person $p)-[x:KNOWS]->(b:Person $q)"


@pytest.mark.parametrize("merge, params, rows, touched, nodes, edges", [
    ("MERGE (x:Person $p)", {"p": {"name": "Bo"}}, ["matched"], [("Bo", "matched")], 3, 2),
    ("MERGE (x:Person $p)", {"p": {"name": "Al"}}, ["created"], [("Al", "created")], 4, 2),
    ("MERGE (x:Person $p)", {"p": {"name": "Ada", "age": 37}}, ["created"], [("Ada", "created")], 4, 2),
    ("MERGE (x:Person $p)", {"p": {"age": 36.0, "name": "Ada"}}, ["matched"], [("Ada", "matched")], 3, 2),
    ("MERGE (x:Person $p)", {"p": {"_id": B.upper()}}, ["matched"], [("Bo", "matched")], 3, 2),
    ("MERGE (x:Person $p)", {"p": {"_id": B, "name": "Cy"}}, ["created"], [("Cy", "created")], 3, 2),
    ("MERGE (x:Person $p)", {"p": {}}, ["matched"] * 3,
     [("Ada", "matched"), ("Bo", "matched"), ("Cy", "matched")], 3, 2),
    (KNOWS_ADA_BO, {"q": {"since": 2001}}, ["matched"], [("Ada-Bo", "matched")], 3, 2),
    (KNOWS_ADA_BO, {"q": {"since": 2002}}, ["created"], [("Ada-Bo", "created")], 3, 2),
    ("MATCH (a:Person {name: 'Bo'}), (b:Person {name: 'Cy'}) MERGE (a)-[x:KNOWS $q]->(b)", {"q": {}},
     ["matched"], [("Bo-Cy", "matched")], 3, 2),
    (PERSONS, {"p": {"name": "Ada"}, "q": {"name": "Bo"}}, ["matched"], [("Ada-Bo", "matched")], 3, 2),
    (PERSONS, {"p": {"name": "Ada"}, "q": {"name": "Cy"}}, ["created"], [("Ada-Cy", "created")], 5, 3),
    ("MERGE (x:Person $p)", {"p": None},
     "Cypher execution error: runtime: properties spread expects a MAP, got NULL", [], 3, 2),
    ("MERGE (x:Person $p)", {"p": 36}, "Cypher execution error: runtime: properties spread expects a MAP, got INTEGER",
     [], 3, 2),
    (KNOWS_ADA_BO, {"q": [2001]}, "Cypher execution error: runtime: properties spread expects a MAP, got LIST",
     [], 3, 2),
    ("MERGE (x:Person $p)", {}, "Cypher execution error: EvalError: parameter `$p` not provided at [16..18)", [], 3, 2),
], ids=["one of three", "none", "one key differs", "both keys, integer as float", "id", "id, a property differs",
        "empty map", "relationship", "relationship, property differs", "relationship, empty map",
        "both ends", "both ends, tail differs", "null", "number", "relationship, list", "not provided"])
@pytest.mark.parametrize("flushed", [False, True], ids=["committed", "flushed"])
def test_merge_with_a_parameter_map(graph, flushed, merge, params, rows, touched, nodes, edges):
    needs_query_writes(graph)
    if flushed:
        graph.flush()
    query = f"{merge} ON CREATE SET x.how = 'created' ON MATCH SET x.how = 'matched' RETURN x.how AS how"
    if isinstance(rows, str):
        with pytest.raises(RuntimeError) as e:
            graph.cypher(query, params)
        assert str(e.value) == rows
    else:
        assert [r["how"] for r in graph.cypher(query, params).rows()] == rows
    got = graph.cypher("MATCH (n) WHERE n.how IS NOT NULL RETURN n.name AS name, n.how AS how UNION ALL "
                       "MATCH (a)-[r]->(b) WHERE r.how IS NOT NULL RETURN a.name + '-' + b.name AS name, r.how AS how")
    assert sorted((r["name"], r["how"]) for r in got.rows()) == touched
    counts = "MATCH (n) OPTIONAL MATCH (n)-[r]->() RETURN count(DISTINCT n) AS nodes, count(r) AS edges"
    assert graph.cypher(counts).first() == {"nodes": nodes, "edges": edges}
    if not isinstance(rows, str):
        assert [r["how"] for r in graph.cypher(query, params).rows()] == ["matched"] * len(rows)
        assert graph.cypher(counts).first() == {"nodes": nodes, "edges": edges}


def test_maps_lists_and_nulls_from_queries(client):
    r = client.cypher("RETURN {b: 1, a: [1, null, {c: 'x'}], B: 2.5} AS m, [[1], []] AS l, null AS n")
    assert r.first() == {"m": {"B": 2.5, "a": [1, None, {"c": "x"}], "b": 1}, "l": [[1], []], "n": None}
    assert list(r.first()["m"]) == ["B", "a", "b"]


# --- QueryResult ---------------------------------------------------------------------------------


def test_result_views(graph):
    r = graph.cypher("MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY name")
    assert len(r) == 3
    assert r.columns == ["name", "age"]
    assert r.rows() == [{"name": "Ada", "age": 36}, {"name": "Bo", "age": None}, {"name": "Cy", "age": None}]
    assert r.first() == {"name": "Ada", "age": 36}
    assert r.rows() is not r.rows() and r.rows() == r.rows()
    assert repr(r) == 'QueryResult(rows=3, columns=["name", "age"])'
    with pytest.raises(AttributeError):
        r.columns = []
    with pytest.raises(TypeError, match="No constructor defined for QueryResult"):
        velkor.QueryResult()
    assert type(r) is velkor.QueryResult and type(r).__module__ == "velkor"


def test_empty_results(graph):
    r = graph.cypher("MATCH (n:Nobody) RETURN n.name AS name")
    assert (len(r), r.columns, r.rows(), r.first()) == (0, ["name"], [], None)
    assert repr(r) == 'QueryResult(rows=0, columns=["name"])'
    assert repr(graph.cypher("MATCH (n:Nobody) RETURN n")) == 'QueryResult(rows=0, columns=["n"])'


def test_repr_escapes_column_names(client):
    r = client.cypher('RETURN 1 AS `a"b`, 2 AS `c\\d`, 3 AS `t\te`')
    assert repr(r) == 'QueryResult(rows=1, columns=["a\\"b", "c\\\\d", "t\\te"])'


@pytest.mark.parametrize("name, shown", [
    ("e\u0301", "e\\u{301}"),          # a combining mark is never printed alone
    ("a\u200db", "a\\u{200d}b"),        # a zero-width joiner (a format character)
    ("\u00a0x", "\\u{a0}x"),            # a non-breaking space
    ("caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d"),  # printable text and the ASCII space stay as they are
    ("\x7f", "\\u{7f}"),
    ("r\rn\n", "r\\rn\\n"),
])
def test_repr_escapes_what_is_not_printed_alone(client, name, shown):
    r = client.cypher(f"RETURN 1 AS `{name}`")
    assert r.columns == [name]
    assert repr(r) == f'QueryResult(rows=1, columns=["{shown}"])'


def test_result_outlives_its_client(uri):
    c = velkor.Client(uri)
    r = c.cypher("RETURN [1, 2] AS l")
    del c
    assert r.rows() == [{"l": [1, 2]}]


# --- Arrow, pandas and polars --------------------------------------------------------------------

HAS_PYARROW = importlib.util.find_spec("pyarrow") is not None
HAS_POLARS = importlib.util.find_spec("polars") is not None
PYARROW_TEXT = (
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `velkor` "
    "\u2014 if you are seeing this, your environment is broken. Original error: "
)
POLARS_TEXT = (
    "polars is required for QueryResult.to_polars(). Install it with `pip install 'velkor[polars]'`. "
    "Original error: "
)


class FakeTable:
    def __init__(self, arrays, names):
        self.arrays, self.names = arrays, names

    def to_pandas(self):
        return ("pandas", self)


def fake_pyarrow():
    m = types.ModuleType("pyarrow")
    m.calls = []

    def array(values):
        m.calls.append(values)
        return ("array", values)

    m.array = array
    m.Table = types.SimpleNamespace(from_arrays=FakeTable)
    return m


def fake_polars():
    m = types.ModuleType("polars")
    m.from_arrow = lambda table: ("polars", table)
    return m


@pytest.fixture
def no_modules(monkeypatch):
    # A None entry in sys.modules makes the import fail with ModuleNotFoundError.
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "polars", None)


def test_import_errors(client, no_modules):
    r = client.cypher("RETURN 1 AS x")
    for method in (r.to_arrow, r.to_pandas):
        with pytest.raises(ImportError) as e:
            method()
        assert str(e.value) == PYARROW_TEXT + "ModuleNotFoundError: import of pyarrow halted; None in sys.modules"
    with pytest.raises(ImportError) as e:  # polars is looked for first
        r.to_polars()
    assert str(e.value) == POLARS_TEXT + "ModuleNotFoundError: import of polars halted; None in sys.modules"


def test_import_errors_without_stand_ins(client):
    r = client.cypher("RETURN 1 AS x")
    if not HAS_PYARROW:
        with pytest.raises(ImportError, match="^pyarrow is required"):
            r.to_arrow()
    if not HAS_POLARS:
        with pytest.raises(ImportError, match="^polars is required"):
            r.to_polars()


def test_arrow_pandas_polars_call_protocol(graph, monkeypatch):
    pa = fake_pyarrow()
    monkeypatch.setitem(sys.modules, "pyarrow", pa)
    monkeypatch.setitem(sys.modules, "polars", fake_polars())
    r = graph.cypher("MATCH (n:Person) RETURN n.name AS name, n.age AS age, n AS node ORDER BY name")
    table = r.to_arrow()
    assert table.names == ["name", "age", "node"]
    assert [a[1] for a in table.arrays[:2]] == [["Ada", "Bo", "Cy"], [36, None, None]]
    assert [n["id"] for n in table.arrays[2][1]] == [A, B, C]
    assert all(type(v) is list for v in pa.calls)
    kind, t = r.to_pandas()
    assert kind == "pandas" and t.names == table.names
    kind, t = r.to_polars()
    assert kind == "polars" and t.names == table.names
    # No rows: one empty column per name.
    empty = graph.cypher("MATCH (n:Nobody) RETURN n.a AS a, n.b AS b").to_arrow()
    assert (empty.arrays, empty.names) == ([("array", []), ("array", [])], ["a", "b"])


def test_arrow_exceptions_pass_through(client, monkeypatch):
    pa = fake_pyarrow()

    def array(values):
        raise KeyError("refused")

    pa.array = array
    monkeypatch.setitem(sys.modules, "pyarrow", pa)
    with pytest.raises(KeyError, match="refused"):
        client.cypher("RETURN 1 AS x").to_arrow()


@pytest.mark.skipif(not HAS_PYARROW, reason="pyarrow is not installed")
def test_real_pyarrow(graph):
    import pyarrow

    table = graph.cypher("MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY name").to_arrow()
    assert table.column_names == ["name", "age"]
    assert table.to_pylist() == [{"name": "Ada", "age": 36}, {"name": "Bo", "age": None},
                                 {"name": "Cy", "age": None}]
    with pytest.raises(pyarrow.ArrowException):
        graph.cypher("UNWIND [1, 'a'] AS x RETURN x").to_arrow()
    if importlib.util.find_spec("pandas") is not None:
        assert list(graph.cypher("RETURN 1 AS x").to_pandas()["x"]) == [1]
    if HAS_POLARS:
        assert graph.cypher("RETURN 1 AS x").to_polars()["x"].to_list() == [1]
