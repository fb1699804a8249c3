"""Seeded differential check of the executors' shortcuts against the row path.

A seed makes a small random graph (several labels, nodes with two labels and with none, two or
three relationship types, self-loops, hubs, the same pair joined by edges of several types,
missing and mixed integer/float properties) and takes it through the storage states a store
meets: committed only; flushed; flushed with more committed on top; then nodes deleted (plain
DELETE, which leaves their relationships stored, and DETACH DELETE), properties and labels
overwritten; and that flushed again. In each state it asks random read queries over the shapes
the shortcuts take and their neighbours (walk aggregates, grouped counts by type(r) and
labels(n), edge-type counts, closing hops and triangles, top-N, variable length, shortestPath,
OPTIONAL MATCH, DISTINCT) on every executor, and compares each answer with the answer of a twin
of the query that no shortcut takes, run on the walker with the adjacency cache off.

The twin puts `WITH *` between the pattern and what follows it: every aggregate then reads a
projection, not the expansions, label scan or edge scan that its shortcuts recognise, and the
count rewrites look at nothing but an aggregate straight over a pattern. A variable-length walk
to a node bound before is walked to a fresh node instead, compared with the bound one after the
WITH * (the expansion then reads every node it passes through); shortestPath's twin is the least
length of those walks; an inline property map (an index lookup) becomes a filter on an
expression no lookup answers. Large seeds (a thousand-odd nodes, hubs of over a thousand
partners) ask only the one-hop families.

Run from py/tests (pytest) or from scripts/differential.py for more seeds. DIFFTEST_KNOWN names
categories of known faults ("closing": patterns whose hops close a walk on a node bound before;
"dangling": states in which a plainly deleted node left its relationships stored) whose
disagreements are printed but do not fail.
"""
import math
import os
import random
import re
import uuid
from collections import Counter
from dataclasses import dataclass, field

import velkor
from bounded import EXECUTORS

# The twin runs on the walker, its expansions reading edges from the store, not the adjacency
# cache.
ROW_PATH = {"VELKOR_ADJACENCY": "0"}
SWITCHES = ("VELKOR_FACTORIZE", "VELKOR_WCOJ", "VELKOR_ADJACENCY")
QUERIES_PER_STATE = 14
QUERIES_PER_STATE_LARGE = 6
KNOWN_CATEGORIES = ("closing", "dangling")

RERUN = "PYTHONPATH=build/py /usr/bin/python3 scripts/differential.py --start {seed} --seeds 1{large}"


# --- the graph ------------------------------------------------------------------------------

@dataclass
class Graph:
    """What the store should hold, kept beside it for the failure report."""
    types: list
    large: bool = False
    names: dict = field(default_factory=dict)  # id -> short name
    nodes: dict = field(default_factory=dict)  # id -> (labels, properties)
    deleted: dict = field(default_factory=dict)  # id -> how
    edges: dict = field(default_factory=dict)  # (type, src, dst) -> properties
    steps: list = field(default_factory=list)  # what was done to the store, in order

    def name(self, text):
        for i, n in self.names.items():
            text = text.replace(i, n)
        return text

    def dump(self):
        def props(p):
            return "{" + ", ".join(f"{k}: {v!r}" for k, v in sorted(p.items())) + "}"
        lines = ["nodes:"]
        for i, n in self.names.items():
            if i in self.nodes:
                labels, p = self.nodes[i]
                lines.append(f"  {n} {''.join(':' + l for l in labels) or '(no label)'} {props(p)}  id {i}")
            elif i in self.deleted:
                lines.append(f"  {n} deleted ({self.deleted[i]})  id {i}")
        lines.append("relationships:")
        for (t, s, d), p in sorted(self.edges.items(), key=lambda e: (self.names[e[0][1]], e[0][0], self.names[e[0][2]])):
            dangling = "" if s in self.nodes and d in self.nodes else "  (an end was deleted)"
            lines.append(f"  ({self.names[s]})-[:{t} {props(p)}]->({self.names[d]}){dangling}")
        lines.append("storage steps: " + "; ".join(self.steps))
        if len(lines) > 200:  # a large graph: the re-run command rebuilds it
            lines = lines[:60] + [f"  ... {len(lines) - 61} lines more ..."] + lines[-1:]
        return "\n".join(lines)

    def dangling(self):
        return any(s not in self.nodes or d not in self.nodes for (_, s, d) in self.edges)


def value(rng, floats=True):
    """A property value: missing, an integer, or a float (sometimes integral, so that 2 and 2.0
    meet), now and then a text (which sum and avg refuse, and comparisons with numbers skip).
    Floats are multiples of 1/4, which every order of summation adds exactly."""
    r = rng.random()
    if r < 0.2:
        return None
    if r < 0.65 or not floats:
        return rng.randint(-2, 4)
    if r < 0.68:
        return rng.choice(["x", "1"])
    return rng.randint(-8, 16) / 4


def properties(rng):
    p = {}
    for key, floats in (("v", True), ("w", False)):
        x = value(rng, floats)
        if x is not None:
            p[key] = x
    return p


LABEL_SETS = [[], ["A"], ["B"], ["C"], ["A", "B"], ["B", "C"]]


def make_graph(rng, large=False):
    """Nodes and relationships, split into a first and a second batch. A large graph has two
    hubs of more than a thousand partners each (one of outgoing R, one of incoming S), past
    which a walk lists a label's nodes at once instead of looking its partners up one by one;
    its ids are consecutive (as a load hands them out) or scattered."""
    g = Graph(types=["R", "S", "T"][: rng.choice([2, 3])], large=large)
    count = rng.randint(1080, 1200) if large else rng.randint(7, 13)
    if large and rng.random() < 0.5:
        base = rng.getrandbits(100) << 20
        ids = [str(uuid.UUID(int=base + k)) for k in range(count)]
    else:
        ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(count)]
    g.names = {i: f"n{k}" for k, i in enumerate(ids)}
    nodes = {i: (rng.choices(LABEL_SETS, weights=[2, 3, 3, 2, 2, 1])[0], properties(rng)) for i in ids}
    hubs = rng.sample(ids, 2)

    def end():
        return rng.choice(hubs) if not large and rng.random() < 0.3 else rng.choice(ids)

    edges = {}
    if large:
        for i in rng.sample(ids, 1050):
            edges[("R", hubs[0], i)] = {}
        for i in rng.sample(ids, 1050):
            edges[("S", i, hubs[1])] = {"w": x} if (x := value(rng)) is not None else {}
    for _ in range(rng.randint(len(ids) // 2, len(ids)) if large else rng.randint(len(ids), 3 * len(ids))):
        s = end()
        d = s if rng.random() < 0.08 else end()
        t = rng.choice(g.types)
        edges[(t, s, d)] = {"w": x} if (x := value(rng)) is not None else {}
        if rng.random() < 0.25:  # the way back, for closing hops
            edges[(rng.choice(g.types), d, s)] = {}
        if rng.random() < 0.2:  # another type between the same pair
            edges[(rng.choice(g.types), s, d)] = {}
    return g, batches(rng, nodes, edges)


def batches(rng, nodes, edges):
    """Nodes and relationships split into a first batch and a second (a third of the nodes, the
    relationships that touch them and a few more)."""
    second = set(rng.sample(list(nodes), len(nodes) // 3))
    out = ({}, {}), ({}, {})
    for i, n in nodes.items():
        out[i in second][0][i] = n
    for k, p in edges.items():
        out[k[1] in second or k[2] in second or rng.random() < 0.2][1][k] = p
    return out


# --- the store ------------------------------------------------------------------------------

_clients = iter(range(1 << 62))


def switched(env):
    """Sets the executor switches to `env` (the rest unset); gives the previous values."""
    old = {k: os.environ.get(k) for k in SWITCHES}
    for k in SWITCHES:
        if k in env:
            os.environ[k] = env[k]
        else:
            os.environ.pop(k, None)
    return old


def restore(old):
    for k, v in old.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


def run(client, query, env, params=None):
    """The rows, or the error's text."""
    old = switched(env)
    try:
        return client.cypher(query, params or {}).rows()
    except Exception as e:  # a failure is an answer to compare like any other
        return f"{type(e).__name__}: {e}"
    finally:
        restore(old)


def write(client, g, query, params):
    out = run(client, query, {}, params)
    if isinstance(out, str):
        raise AssertionError(f"{g.name(query)} {g.name(repr(params))}: {out}")
    g.steps.append(g.name(re.sub(r"\$(\w+)", lambda m: "null" if params[m[1]] is None else repr(params[m[1]]), query)))


def stage(client, g, batch):
    nodes, edges = batch
    for i, (labels, p) in nodes.items():
        client.upsert_node_with_labels(labels, i, p)
        g.nodes[i] = (list(labels), dict(p))
    for (t, s, d), p in edges.items():
        client.upsert_edge(t, s, d, p)
        g.edges[(t, s, d)] = dict(p)
    client.commit()
    g.steps.append(f"commit {len(nodes)} nodes, {len(edges)} relationships")


def flush(client, g):
    client.flush()
    g.steps.append("flush")


def mutate(client, g, rng):
    """Plain DELETE of nodes with relationships (which stay stored), DETACH DELETE, property,
    label and relationship-property overwrites."""
    live = list(g.nodes)
    with_edges = [i for i in live if any(i in (s, d) for (_, s, d) in g.edges)]
    doomed = rng.sample(with_edges, min(len(with_edges), rng.choice([0, 1, 1, 2])))
    for i in doomed:
        write(client, g, "MATCH (n) WHERE n._id = $id DELETE n", {"id": i})
        del g.nodes[i]
        g.deleted[i] = "DELETE"
    rest = [i for i in live if i not in doomed]
    i = rng.choice(rest)
    write(client, g, "MATCH (n) WHERE n._id = $id DETACH DELETE n", {"id": i})
    del g.nodes[i]
    g.deleted[i] = "DETACH DELETE"
    g.edges = {k: p for k, p in g.edges.items() if i not in (k[1], k[2])}
    rest.remove(i)
    for i in rng.sample(rest, min(len(rest), 3)):
        x = value(rng)
        write(client, g, "MATCH (n) WHERE n._id = $id SET n.v = $x", {"id": i, "x": x})
        g.nodes[i][1]["v"] = x  # a null is stored as such
    i = rng.choice(rest)
    label = rng.choice(["A", "C"])
    if label in g.nodes[i][0]:
        write(client, g, f"MATCH (n) WHERE n._id = $id REMOVE n:{label}", {"id": i})
        g.nodes[i][0].remove(label)
    else:
        write(client, g, f"MATCH (n) WHERE n._id = $id SET n:{label}", {"id": i})
        g.nodes[i][0].append(label)
    live_edges = [k for k in g.edges if k[1] in g.nodes and k[2] in g.nodes]
    for (t, s, d) in rng.sample(live_edges, min(len(live_edges), 2)):
        x = value(rng)
        write(client, g, f"MATCH (a)-[r:{t}]->(b) WHERE a._id = $s AND b._id = $d SET r.w = $x",
              {"s": s, "d": d, "x": x})
        g.edges[(t, s, d)]["w"] = x


# --- the queries ----------------------------------------------------------------------------

@dataclass
class Query:
    text: str
    twin: str
    sort_columns: list | None = None  # ORDER BY's keys, which fix the rows' order
    categories: frozenset = frozenset()
    # LIMIT without ORDER BY, which the twin leaves out: any rows of its answer, this many.
    limit: int | None = None


def label(rng, p=0.55):
    if rng.random() < p:
        return ""
    return rng.choice([":A", ":B", ":C", ":A:B"])


def types(rng, g, p=0.25):
    if rng.random() < p:
        return ""
    one = rng.choice(g.types)
    return ":" + (one if rng.random() < 0.7 else "|".join(rng.sample(g.types, 2)))


def hop(rng, g, rel="", length=""):
    inner = f"[{rel}{types(rng, g)}{length}]"
    return rng.choice([f"-{inner}->", f"<-{inner}-", f"-{inner}-"] if not length or rng.random() < 0.3
                      else [f"-{inner}->", f"<-{inner}-"])


def condition(rng, g, variables):
    x, y = rng.choice(variables), rng.choice(variables)
    # Label tests are written as patterns, `(x:A)`; on a large graph each costs a label scan.
    labels = [] if g.large else [f"({x}:A)", f"NOT ({x}:B)"]
    return rng.choice([
        f"{x}.v > 1", f"{x}.v IS NULL", f"{x}.v IS NOT NULL", f"{x}.v <= 0.5", f"{x}.w = 2",
        f"{x}.v = {y}.v", f"{x} <> {y}", f"{x}.v < {y}.w",
    ] + labels)


def where(rng, g, variables, p=0.35):
    if rng.random() >= p:
        return ""
    terms = [condition(rng, g, variables) for _ in range(rng.choice([1, 1, 2]))]
    return " WHERE " + " AND ".join(terms)


AGGREGATES = ["count(*)", "count({x})", "count({x}.v)", "sum({x}.v)", "avg({x}.v)", "min({x}.v)",
              "max({x}.v)", "count(DISTINCT {x})", "sum({x}.w)", "max({x}.w)", "count(DISTINCT {x}.w)"]


def aggregate_return(rng, source, ends, keyed_on=None):
    """Grouped aggregates: keys of the source (the walk aggregate's shape) or of another node,
    aggregates of the last node (its shape) or of another."""
    key_of = keyed_on or (source if rng.random() < 0.7 else rng.choice(ends))
    keys = rng.choice([[], [f"{key_of}.v"], [f"{key_of}._id"], [f"labels({key_of})"], [f"{key_of}.w"]])
    last = ends[-1]
    items = [f"{k} AS k{n}" for n, k in enumerate(keys)]
    for n in range(rng.randint(1, 4)):
        x = last if rng.random() < 0.7 else rng.choice([source] + ends)
        items.append(rng.choice(AGGREGATES).format(x=x) + f" AS a{n}")
    return items


def row_return(rng, variables):
    items = [f"{x}._id AS {x}" for x in variables]
    if rng.random() < 0.5:
        items.append(f"{rng.choice(variables)}.v AS val")
    return items


def finish(rng, prefix, items, categories=(), middle="", distinct=False, twin_prefix=None, twin_where="",
           via_with=False):
    """The query and its twin from a pattern part, the RETURN items and an optional UNWIND. The
    twin may match another pattern (`twin_prefix`) and filter after its WITH * (`twin_where`).
    `via_with` computes the items in a WITH, filtered on the last, and returns them after."""
    ret = ("RETURN DISTINCT " if distinct else "RETURN ") + ", ".join(items)
    if via_with:
        aliases = [i.rsplit(" AS ", 1)[1] for i in items]
        ret = f"WITH {', '.join(items)} WHERE {aliases[-1]} IS NOT NULL {ret.split(' ', 1)[0]} {', '.join(aliases)}"
    # ORDER BY leaves values of kinds that do not compare (a text and a number, two lists) in
    # no set order: sort keys are the columns that never hold those (not `v`, which may be a
    # text, nor labels). Rows that tie on them may be kept in any order, so only the keys are
    # compared.
    keys = [i.rsplit(" AS ", 1)[1] for i in items if ".v" not in i and "labels(" not in i]
    sort_columns = None
    if keys and rng.random() < 0.3:
        sort_columns = keys
        ret += " ORDER BY " + ", ".join(k + rng.choice(["", " DESC"]) for k in keys)
        ret += (f" SKIP {rng.randint(1, 3)}" if rng.random() < 0.3 else "") + f" LIMIT {rng.randint(1, 6)}"
    barrier = "WITH *" + (f" WHERE {twin_where}" if twin_where else "")
    twin = " ".join(p for p in (twin_prefix or prefix, barrier, middle, "WITH *" if middle else "", ret) if p)
    limit = rng.randint(1, 4) if not sort_columns and rng.random() < 0.12 else None
    if limit:
        ret += f" LIMIT {limit}"
    text = " ".join(p for p in (prefix, middle, ret) if p)
    return Query(text, twin, sort_columns, frozenset(categories), limit)


def hops_query(rng, g):
    """One or two hops, closing hops, triangles, four-cycles."""
    # Walks of two hops through a large graph's hubs would make a million rows.
    shape = rng.choice(["one", "one", "closing"] + ([] if g.large else ["two", "triangle", "triangle", "square"]))
    r = "r" if rng.random() < 0.5 else ""
    a, b, c = f"(a{label(rng)})", f"(b{label(rng)})", f"(c{label(rng)})"
    categories = []
    # An inline property map on the source: an index lookup, where the twin scans and filters
    # on an expression no lookup answers.
    anchor = None
    if rng.random() < 0.2 and isinstance(x := value(rng), (int, float)):
        key = rng.choice(["v", "w"])
        anchor = (a, f"{a[:-1]} {{{key}: {x}}})", f"a.{key} + 0 = {x}")
        a = anchor[1]
    if shape == "one":
        pattern, ends = f"{a}{hop(rng, g, r)}{b}", ["b"]
    elif shape == "two":
        pattern, ends = f"{a}{hop(rng, g, r)}{b}{hop(rng, g)}{c}", ["b", "c"]
    elif shape == "closing":
        pattern, ends = f"{a}{hop(rng, g, r)}{b}, (b){hop(rng, g)}(a)", ["b"]
        categories.append("closing")
    elif shape == "triangle":
        close = rng.choice(["(c){}(a)", "(a){}(c)"]).format(hop(rng, g))
        pattern, ends = f"{a}{hop(rng, g, r)}{b}{hop(rng, g)}{c}, {close}", ["b", "c"]
        categories.append("closing")
    else:
        d = f"(d{label(rng)})"
        pattern = f"{a}{hop(rng, g, r)}{b}{hop(rng, g)}{c}{hop(rng, g)}{d}, (d){hop(rng, g)}(a)"
        ends = ["b", "c", "d"]
        categories.append("closing")
    variables = ["a"] + ends
    prefix = f"MATCH {pattern}{where(rng, g, variables)}"
    if r and rng.random() < 0.25:  # a filter on the relationship
        test = rng.choice(["r.w > 0", "r.w IS NULL", f"type(r) = '{g.types[0]}'"])
        prefix += (" AND " if " WHERE " in prefix else " WHERE ") + test
    twin = {"categories": categories}
    if anchor:
        twin.update(twin_prefix=prefix.replace(anchor[1], anchor[0], 1), twin_where=anchor[2])
    kind = rng.choice(["rows", "aggregate", "aggregate", "aggregate", "type", "distinct", "count"])
    if kind == "type" and not r:
        kind = "count"
    if kind == "rows":
        return finish(rng, prefix, row_return(rng, variables), **twin)
    if kind == "aggregate":
        return finish(rng, prefix, aggregate_return(rng, "a", ends), via_with=rng.random() < 0.2, **twin)
    if kind == "type":
        items = ["type(r) AS t", "count(*) AS n"] + rng.choice([[], ["count(r) AS m"], [f"sum({ends[-1]}.v) AS s"]])
        return finish(rng, prefix, items, **twin)
    if kind == "distinct":
        x = rng.choice(variables)
        return finish(rng, prefix, [f"{x}.v AS v"] + ([f"{x}.w AS w"] if rng.random() < 0.5 else []),
                      distinct=True, **twin)
    counted = rng.choice(["count(*)", f"count({rng.choice(variables)})"] + (["count(r)"] if r else []))
    return finish(rng, prefix, [f"{counted} AS n"], **twin)


def edge_count_query(rng, g):
    """Edge-type counts and grouped counts by type(r), of anonymous or labelled ends."""
    ends = rng.choice([("()", "()"), ("(a)", "(b)"), (f"(a{label(rng, 0.3)})", "(b)"), ("()", f"(b{label(rng, 0.3)})")])
    arrow = rng.choice(["-[r{}]->", "<-[r{}]-", "-[r{}]-"] if rng.random() < 0.3 else ["-[r{}]->"])
    prefix = f"MATCH {ends[0]}{arrow.format(types(rng, g, 0.4))}{ends[1]}"
    if rng.random() < 0.25:
        # Nothing named: the twin names the first node, which WITH * needs and changes nothing.
        prefix = prefix.replace("[r", "[", 1)
        return finish(rng, prefix, ["count(*) AS n"], twin_prefix=prefix.replace("MATCH ()", "MATCH (z)", 1))
    items = rng.choice([
        ["type(r) AS t", "count(*) AS n"], ["type(r) AS t", "count(r) AS n"], ["count(r) AS n"],
        ["count(*) AS n"], ["type(r) AS t", "count(*) AS n", "sum(r.w) AS s"],
    ])
    return finish(rng, prefix, items)


def labels_query(rng, g):
    """Grouped counts by labels(n), UNWIND labels(n), aggregates over a label scan."""
    n = f"(n{label(rng, 0.6)})"
    kind = rng.choice(["labels", "unwind", "scan", "count", "walk"])
    if kind == "labels":
        return finish(rng, f"MATCH {n}{where(rng, g, ['n'], 0.2)}", ["labels(n) AS l", "count(*) AS c"]
                      + rng.choice([[], ["count(n) AS m"], ["sum(n.v) AS s"]]))
    if kind == "unwind":
        return finish(rng, f"MATCH {n}{where(rng, g, ['n'], 0.2)}", ["l AS l", "count(*) AS c"],
                      middle="UNWIND labels(n) AS l")
    if kind == "scan":
        key = rng.choice(["n.v", "n.w", "labels(n)"])
        return finish(rng, f"MATCH {n}{where(rng, g, ['n'], 0.3)}",
                      [f"{key} AS k", "count(*) AS c"] + rng.choice([[], ["count(n.v) AS m"], ["min(n.v) AS lo"]]))
    if kind == "count":
        return finish(rng, f"MATCH {n}{where(rng, g, ['n'], 0.3)}", [rng.choice(["count(*)", "count(n)", "count(n.v)"]) + " AS c"])
    return finish(rng, f"MATCH {n}-[r{types(rng, g)}]->(m{label(rng)})",
                  [rng.choice(["labels(n)", "labels(m)"]) + " AS l", rng.choice(["count(r)", "count(*)", "count(m)"]) + " AS c"])


def optional_query(rng, g):
    r = "r" if rng.random() < 0.4 else ""
    prefix = (f"MATCH (a{label(rng, 0.3)}){where(rng, g, ['a'], 0.2)} "
              f"OPTIONAL MATCH (a){hop(rng, g, r)}(b{label(rng)}){where(rng, g, ['a', 'b'], 0.3)}")
    if rng.random() < 0.4:
        return finish(rng, prefix, row_return(rng, ["a", "b"]))
    return finish(rng, prefix, aggregate_return(rng, "a", ["b"], keyed_on="a"))


def var_length_query(rng, g):
    lo, hi = rng.choice([(1, 2), (1, 3), (0, 2), (2, 3), (2, 2), (1, 1)])
    length = rng.choice([f"*{lo}..{hi}", f"*{lo}..{hi}", f"*..{hi}" if lo == 1 else f"*{lo}..{hi}", f"*{hi}" if lo == hi else f"*{lo}..{hi}"])
    prefix = f"MATCH (a{label(rng, 0.3)}){hop(rng, g, '', length)}(b{label(rng)}){where(rng, g, ['a', 'b'], 0.3)}"
    kind = rng.choice(["rows", "aggregate", "count"])
    if kind == "rows":
        return finish(rng, prefix, row_return(rng, ["a", "b"]))
    if kind == "aggregate":
        return finish(rng, prefix, aggregate_return(rng, "a", ["b"]))
    return finish(rng, prefix, ["count(*) AS n"])


def walk_between(rng, g):
    """Two nodes bound before a variable-length walk from the first to the second: a pair, or
    the ends of a hop that the walk then closes (`closing` says which). The walk's arrow (with
    "{}" for its types and length), its types, its longest length, and its ends."""
    closing = rng.random() < 0.4
    if closing:
        bound = f"MATCH (a{label(rng, 0.4)}){hop(rng, g, 'q')}(b{label(rng)})"  # `q` tells rows apart
    else:
        bound = f"MATCH (a{label(rng, 0.2)}), (b{label(rng, 0.2)}) WHERE a <> b"
    if rng.random() < 0.2:
        bound += (" AND " if "WHERE" in bound else " WHERE ") + "a.v IS NOT NULL"
    arrow = rng.choice(["-[{}]->", "-[{}]->", "<-[{}]-", "-[{}]-"])
    ends = ("b", "a") if closing else ("a", "b")
    return bound, closing, arrow, types(rng, g, 0.3), rng.choice([2, 3, 3]), ends


def shortest_query(rng, g):
    """shortestPath's length between bound nodes, against the least length of every walk of the
    same bounds, listed from the first node to fresh ends and compared with the second once
    listed (the expansion then reads every node it passes through)."""
    bound, closing, arrow, t, hi, (x, y) = walk_between(rng, g)
    ids = "a._id AS a, b._id AS b"
    text = f"{bound} MATCH p = shortestPath(({x}){arrow.format(t + f'*..{hi}')}({y})) RETURN {ids}, length(p) AS d"
    twin = (f"{bound} MATCH p = ({x}){arrow.format(t + f'*1..{hi}')}(z) WITH * WHERE z = {y} "
            f"WITH a, b, {'q, ' if closing else ''}min(length(p)) AS d RETURN {ids}, d")
    return Query(text, twin)


def bounded_walk_query(rng, g):
    """Variable-length walks between two nodes bound before them; the twin walks to fresh ends
    and compares them with the second node once listed."""
    bound, closing, arrow, t, hi, (x, y) = walk_between(rng, g)
    step = arrow.format(f"{t}*{rng.choice([0, 1, 1, 2])}..{hi}")
    # A named walk read for its number, its length or whether it is bound: its nodes are left as
    # the hops made them, where the twin's walks pass on to a later clause.
    named = "p = " if rng.random() < 0.3 else ""
    returns = [row_return(rng, ["a", "b"]), aggregate_return(rng, "a", ["b"]), ["count(*) AS n"]]
    if named:
        returns += [["count(p) AS n", "sum(length(p)) AS l"], ["a._id AS a", "size(p) AS s", "p IS NULL AS z"]]
    q = finish(rng, f"{bound} MATCH {named}({x}){step}({y})", rng.choice(returns))
    q.twin = q.twin.replace(f"MATCH {named}({x}){step}({y}) WITH *",
                            f"MATCH {named}({x}){step}(z) WITH * WHERE z = {y}")
    return q


def filtered_scan_counts_query(rng, g):
    """Counts grouped by type(r) over every relationship of a filtered scan's nodes, and by the
    labels a filtered scan's nodes carry (UNWIND labels(n)): the filter tests the scanned node's
    own properties, which the scan takes over (ranges, equalities, NULL tests)."""
    x = rng.choice(["a", "n"])
    tests = [f"{x}.v > 1", f"{x}.v <= 0.5", f"{x}.w = 2", f"{x}.v IS NULL", f"{x}.w IS NOT NULL",
             f"{x}.v >= 0", f"{x}.w < 2.5", f"{x}.v = 1"]
    test = " AND ".join(rng.sample(tests, rng.choice([1, 1, 2])))
    if x == "n":
        return finish(rng, f"MATCH (n{label(rng, 0.8)}) WHERE {test}", ["l AS l", "count(*) AS c"]
                      + rng.choice([[], ["count(l) AS m"], ["count(n) AS m"]]), middle="UNWIND labels(n) AS l")
    arrow = rng.choice(["-[r{}]->", "-[r{}]->", "<-[r{}]-"])
    items = ["type(r) AS t"] + rng.choice([["count(*) AS n"], ["count(r) AS n"], ["count(b) AS n", "count(*) AS m"]])
    step = arrow.format(types(rng, g, 0.6))
    pattern = rng.choice([f"(a{label(rng, 0.7)}){step}(b) WHERE {test}",
                          f"(a{label(rng, 0.7)}) WHERE {test} MATCH (a){step}(b)"])
    return finish(rng, f"MATCH {pattern}", items)


def filtered_cycle_query(rng, g):
    """Cycles whose WHERE tests relationships' properties and orders nodes by theirs: a triangle,
    a square, a pair joined twice (both ways or the same way), a self-loop; some hops named and
    tested, some not; and neighbours the multiway join leaves to the row path (an undirected or
    untyped hop, an unlabelled node, a test across a relationship and a node, a relationship
    returned)."""
    def node(name, first):
        if not first:
            return f"({name})"
        return f"({name}{rng.choice([':A', ':B', ':C'] if rng.random() < 0.85 else ['', ':A:B'])})"

    rels = []

    def step():
        name = f"r{len(rels) + 1}" if rng.random() < 0.75 else ""
        if name:
            rels.append(name)
        t = ":" + rng.choice(g.types) if rng.random() < 0.8 else types(rng, g, 0.3)
        arrows = ["-[{}]->", "<-[{}]-"] + (["-[{}]-"] if rng.random() < 0.1 else [])
        return rng.choice(arrows).format(name + t)

    shape = rng.choice(["triangle", "triangle", "square", "pair", "loop"])
    if shape == "triangle":
        nodes = ["a", "b", "c"]
        close = rng.choice(["(a){}(c)", "(c){}(a)"]).format(step())
        pattern = f"{node('a', 1)}{step()}{node('b', 1)}{step()}{node('c', 1)}, {close}"
    elif shape == "square":
        nodes = ["a", "b", "c", "d"]
        pattern = (f"{node('a', 1)}{step()}{node('b', 1)}{step()}{node('c', 1)}{step()}{node('d', 1)}, "
                   f"(d){step()}(a)")
    elif shape == "pair":
        nodes = ["a", "b"]
        pattern = f"{node('a', 1)}{step()}{node('b', 1)}"
        pattern += rng.choice(["{}(a)", ", (a){}(b)"]).format(step())
    else:
        nodes = ["a"]
        pattern = f"{node('a', 1)}{step()}(a)"
        if rng.random() < 0.5:
            pattern += f"{step()}(a)"
    tests = []
    for r in rels:
        if rng.random() < 0.7:
            tests.append(rng.choice([f"{r}.w > 0", f"{r}.w IS NULL", f"{r}.w IS NOT NULL", f"{r}.w <= 1.5",
                                     f"{r}.w = 2", f"{r}.w <> 1", f"0.5 < {r}.w", f"{r}.v < 3"]))
    if len(nodes) > 1 and rng.random() < 0.6:
        x, y = rng.sample(nodes, 2)
        tests.append(rng.choice([f"{x}.v < {y}.v", f"{x}.w >= {y}.v", f"{x}.w <> {y}.w", f"{x}.v = {y}.w"]))
    if rng.random() < 0.3:
        tests.append(condition(rng, g, nodes))
    if rels and rng.random() < 0.1:
        tests.append(f"{rng.choice(rels)}.w < {rng.choice(nodes)}.v")
    rng.shuffle(tests)
    prefix = f"MATCH {pattern}" + (" WHERE " + " AND ".join(tests) if tests else "")
    kind = rng.choice(["count", "count", "rows", "aggregate"] + (["relationship"] if rels else []))
    closing = {"categories": ["closing"]}
    if kind == "count":
        return finish(rng, prefix, [rng.choice(["count(*)", f"count({rng.choice(nodes)})"]) + " AS n"], **closing)
    if kind == "rows":
        return finish(rng, prefix, row_return(rng, nodes), **closing)
    if kind == "aggregate":
        return finish(rng, prefix, aggregate_return(rng, "a", nodes[1:] or ["a"]), **closing)
    r = rng.choice(rels)
    return finish(rng, prefix, [f"{r}.w AS w", "count(*) AS n"], **closing)


FAMILIES = [(hops_query, 5), (edge_count_query, 2), (labels_query, 2), (optional_query, 2),
            (var_length_query, 2), (shortest_query, 1),
            (bounded_walk_query, 1), (filtered_scan_counts_query, 1), (filtered_cycle_query, 2)]


# The families of one hop, for large graphs.
ONE_HOP = {hops_query, edge_count_query, labels_query, optional_query, filtered_scan_counts_query}


# --- closed triangles filtered on their relationships, counted ------------------------------

def dated_triangle_query(rng, g):
    """Two hops and the hop that closes them back on the first node, (a)-[r1]->(b)-[r2]->(c),
    (a)-[r3]->(c), each relationship tested on its own property (or some left untested) and the
    nodes ordered by theirs, counted or listed; neighbours in other directions, with and without
    labels and types. A relationship's own tests are checked on each edge before its partner is
    read: the twin writes them as expressions no such check takes (`coalesce`), closes on a
    fresh node compared after its WITH *, and so makes every row and filters it."""
    def arrow(name):
        t = ":" + rng.choice(g.types) if rng.random() < 0.85 else types(rng, g, 0.3)
        return rng.choice(["-[{}]->"] * 4 + ["<-[{}]-", "-[{}]-"]).format(name + t)

    def node(name):
        return f"({name}{label(rng, 0.4)})"

    steps = [arrow(r) for r in ("r1", "r2", "r3")]
    tests = []
    for r in ("r1", "r2", "r3"):
        if rng.random() < 0.75:
            op, bound = rng.choice(["<", "<=", ">", ">=", "=", "<>"]), rng.choice(["0", "1", "2", "1.5", "-0.5"])
            tests.append((f"{r}.w {op} {bound}", f"coalesce({r}.w, NULL) {op} {bound}"))
    if rng.random() < 0.6:
        x, y = rng.choice([("a", "b"), ("b", "c"), ("a", "c")])
        test = rng.choice([f"{x}.v < {y}.v", f"{x}.w <= {y}.w", f"{x}.v <> {y}.w"])
        tests.append((test, test))
    if rng.random() < 0.15:
        tests.append(("r1.w < b.v", "coalesce(r1.w, NULL) < b.v"))
    rng.shuffle(tests)
    front = f"MATCH {node('a')}{steps[0]}{node('b')}{steps[1]}{node('c')}"
    prefix = f"{front}, (a){steps[2]}(c)" + (" WHERE " + " AND ".join(t for t, _ in tests) if tests else "")
    twin_where = " AND ".join(["z = c"] + [t for _, t in tests])
    items = rng.choice([["count(*) AS n"], ["count(*) AS n"], ["count(r3) AS n", "count(DISTINCT a) AS m"],
                        row_return(rng, ["a", "b", "c"]), ["r1.w AS w", "count(*) AS n"]])
    return finish(rng, prefix, items, twin_prefix=f"{front}, (a){steps[2]}(z)", twin_where=twin_where)


FAMILIES.append((dated_triangle_query, 2))



# --- partners counted or not read, under ORDER BY ... SKIP / LIMIT ---------------------------

def partners_query(rng, g):
    """One hop whose partner is counted or not read at all, ranked: partners counted per source
    and ranked by the count (ties broken by the source's key, or left to the window), the
    source's rows ranked by a property (NULL among them), and plain counts of partners."""
    r = "r" if rng.random() < 0.3 else ""
    prefix = f"MATCH (a{label(rng, 0.3)}){hop(rng, g, r)}(b{label(rng)}){where(rng, g, ['a'], 0.25)}"
    counted = rng.choice(["count(b)", "count(b)", "count(*)"] + (["count(r)"] if r else []))
    kind = rng.choice(["ranked", "ranked", "rows", "total"])
    if kind == "total":
        return finish(rng, prefix, [f"{counted} AS n"])
    distinct = False
    if kind == "ranked":
        items = [f"{rng.choice(['a._id', 'a.w'])} AS k", f"{counted} AS n"]
        order = rng.choice([["n DESC", "k"], ["n DESC", "k"], ["n"], ["k DESC", "n"]])
    else:
        distinct = rng.random() < 0.3
        items = ["a.w AS k"] if distinct else ["a._id AS a", "a.w AS k"]
        order = rng.choice([["k DESC"], ["k"]] + ([] if distinct else [["k DESC", "a"]]))
    window = (f" SKIP {rng.randint(1, 4)}" if rng.random() < 0.3 else "") + f" LIMIT {rng.randint(1, 5)}"
    ret = (f"RETURN {'DISTINCT ' if distinct else ''}{', '.join(items)} "
           f"ORDER BY {', '.join(order)}{window}")
    # Rows that tie on every key may be kept in any order: only the keys are compared.
    return Query(f"{prefix} {ret}", f"{prefix} WITH * {ret}", [o.split()[0] for o in order])


FAMILIES.append((partners_query, 2))
ONE_HOP.add(partners_query)


# --- a hop's targets read for a few values: ranked, or counted under a label ------------------

def target_values_query(rng, g):
    """One hop whose target is read only for the values the query takes: its rows ranked by the
    target's values (NULL, missing and mixed integer/float among them) with the ids breaking
    every tie, LIMIT; or its partners counted where a label is asked of them. The target is
    written with a label or without (every node a partner, whatever its labels, and nodes of
    none), the source too; some hops filter the source or the target, most do not. The twin
    reads the target whole (`properties(b)`), so no read of a few values stands in for it."""
    step = hop(rng, g, rng.choice(["", "", "r"]))
    target = rng.choice(["", "", ":A", ":B", ":C", ":A:B"])
    source = f"(a{label(rng, 0.3)})"
    if rng.random() < 0.5:
        # Ranked by the target's values: `w` (integers and NULL), or `v` (integers and floats
        # mixed, NULL) where a test keeps the numbers alone, on the target or on both ends.
        filtered = rng.random() < 0.4
        key = "b.v" if filtered else "b.w"
        tests = (["(b.v IS NULL OR b.v > -100)"] if filtered else []) + (["a.w >= 0"] if rng.random() < 0.2 else [])
        prefix = f"MATCH {source}{step}(b{target})" + (" WHERE " + " AND ".join(tests) if tests else "")
        order = [f"k{rng.choice(['', ' DESC'])}", "b", "a"] + (["t"] if "[r" in step else [])
        items = [f"{key} AS k", "b._id AS b", "a._id AS a", "b.w AS w"] + (["type(r) AS t"] if "[r" in step else [])
        window = (f" SKIP {rng.randint(1, 3)}" if rng.random() < 0.3 else "") + f" LIMIT {rng.randint(1, 8)}"
        ret = f"RETURN {', '.join(items)} ORDER BY {', '.join(order)}{window}"
        # Rows tie only where they are the same row (parallel edges of one type): every column
        # is compared, in order.
        columns = [i.rsplit(" AS ", 1)[1] for i in items]
        return Query(f"{prefix} {ret}", f"{prefix} WITH * WHERE properties(b) IS NOT NULL {ret}", columns)
    prefix = f"MATCH {source}{step}(b{target or rng.choice([':A', ':B', ':C'])}){where(rng, g, ['a', 'b'], 0.25)}"
    counted = rng.choice(["count(b)", "count(*)", "count(b.v)", "count(DISTINCT b)"])
    return finish(rng, prefix, [f"{counted} AS n"], twin_where="properties(b) IS NOT NULL")


FAMILIES.append((target_values_query, 2))
ONE_HOP.add(target_values_query)

# --- a hop's targets aggregated per source, the source filtered on itself alone ------------

def partner_values_query(rng, g):
    """Sums, averages, extremes and counts of the target's values (NULL, missing, integers beside
    floats, texts), grouped by the source or not, the source filtered on its own values or not:
    the walk aggregate's shape, whose partners past a thousand (a large graph's hubs) are settled
    with their values from one pass over the target's label instead of a lookup each. The twin
    reads the target whole after a barrier, so no shortcut stands in for it."""
    source = f"(a{label(rng, 0.4)})"
    target = rng.choice([":A", ":B", ":C"])
    test = rng.choice(["", "", "a.w >= 0", "a.v IS NOT NULL", "a.w IS NULL OR a.w < 5"])
    prefix = f"MATCH {source}{hop(rng, g)}(b{target})" + (f" WHERE {test}" if test else "")
    keys = rng.choice([[], ["a._id"], ["a.w"]])
    items = [f"{k} AS k{n}" for n, k in enumerate(keys)]
    for n in range(rng.randint(1, 3)):
        aggregate = rng.choice(["count(b)", "count(b.v)", "sum(b.v)", "avg(b.v)", "min(b.v)", "max(b.v)", "sum(b.w)"])
        items.append(f"{aggregate} AS a{n}")
    return finish(rng, prefix, items, twin_where="properties(b) IS NOT NULL")


FAMILIES.append((partner_values_query, 2))
ONE_HOP.add(partner_values_query)

# --- one hop ranked straight off the expansion: ORDER BY ... SKIP / LIMIT over its matches ----

def ranked_hop_query(rng, g):
    """One hop whose matches are ranked with nothing between the pattern and the ORDER BY (a
    test on the source alone stays below the hop): keys of the target, the source or the
    relationship's type, ascending and descending mixed, NULL and missing among them, integers
    beside floats; ties broken by the ids or left to the window (only the keys are compared
    then); a key that fails on a text; SKIP, a LIMIT smaller or larger than the matches, or
    none. The target and the source are written with a label or without; the hop goes either
    way or both, over one type, several or any. The twin ranks after `WITH *`."""
    r = rng.choice(["", "r"])
    step = hop(rng, g, r)
    source = f"(a{label(rng, 0.4)})"
    target = f"(b{rng.choice(['', '', ':A', ':B', ':C', ':A:B'])})"
    test = rng.choice(["", "", " WHERE a.w >= 0", " WHERE a.w IS NULL"])
    keys = rng.sample(["b.w", "a.w", "b.w + 0.5", "b.v IS NULL", "b.w * -1"] + (["type(r)"] if r else []),
                      rng.randint(1, 2))
    if rng.random() < 0.1:
        keys.append("b.v * 2")  # fails where b.v is a text: the first failing match is the answer
    items = [f"{k} AS k{n}" for n, k in enumerate(keys)]
    order = [f"k{n}{rng.choice(['', ' DESC'])}" for n in range(len(keys))]
    columns = [f"k{n}" for n in range(len(keys))]
    if rng.random() < 0.6:
        items += ["b._id AS b", "a._id AS a"]
        order += [f"b{rng.choice(['', ' DESC'])}", "a"]
        columns += ["b", "a"]
    window = rng.choice(["", f" LIMIT {rng.randint(1, 8)}", f" SKIP {rng.randint(1, 3)} LIMIT {rng.randint(1, 6)}",
                         " LIMIT 1000", f" SKIP {rng.randint(1, 4)}"])
    prefix = f"MATCH {source}{step}{target}{test}"
    ret = f"RETURN {', '.join(items)} ORDER BY {', '.join(order)}{window}"
    return Query(f"{prefix} {ret}", f"{prefix} WITH * {ret}", columns)


FAMILIES.append((ranked_hop_query, 2))
ONE_HOP.add(ranked_hop_query)

# --- triangles over one type, every relationship tested alike, two nodes ordered ------------

def tested_triangle_query(rng, g):
    """Triangles over one type whose relationships are mostly tested alike on their properties
    (the multiway join then reads the type's edges once, by those properties, for all three
    hops) and whose nodes are ordered by a property, as in (a)-[r1]->(b)-[r2]->(c), (a)-[r3]->(c)
    WHERE r1.w < 2 AND r2.w < 2 AND r3.w < 2 AND a.v < b.v; and its neighbours: a hop turned, a
    label on some nodes or none, one hop tested otherwise or not at all, two properties or two
    tests on one relationship, a second type on one hop, no order between the nodes; counted,
    returned as rows or aggregated."""
    t = rng.choice(g.types)
    same_label = rng.choice([":A", ":B", ":C"])

    def node(name):
        if rng.random() < 0.7:
            return f"({name}{same_label})"
        return f"({name}{rng.choice([':A', ':B', ':C', ''])})"

    def arrow(name, forward=True):
        others = [u for u in g.types if u != t]
        kind = t if rng.random() < 0.9 or not others else rng.choice([rng.choice(others), f"{t}|{rng.choice(others)}"])
        turned = rng.random() < 0.15
        return f"-[{name}:{kind}]->" if forward != turned else f"<-[{name}:{kind}]-"

    tests = ["{r}.w < 2", "{r}.w <= 1.5", "{r}.w > 0", "{r}.w IS NOT NULL", "{r}.w <> 1", "{r}.w = 2",
             "1 > {r}.w", "{r}.w < 2 AND {r}.w >= 0", "{r}.v IS NULL", "{r}.w >= {r}.v"]
    shared = rng.choice(tests)
    head = f"(a{same_label})" if rng.random() < 0.8 else node("a")
    pattern = f"{head}{arrow('r1')}{node('b')}{arrow('r2')}{node('c')}, (a){arrow('r3')}(c)"
    terms = []
    for r in ("r1", "r2", "r3"):
        x = rng.random()
        if x < 0.8:
            terms.append(shared.format(r=r))
        elif x < 0.92:
            terms.append(rng.choice(tests).format(r=r))
    order = rng.choice(["a.v < b.v", "a.v < b.v", "a.w <= b.w", "b.v > c.v", "a.v < c.w", ""])
    if order:
        terms.append(order)
    rng.shuffle(terms)
    prefix = f"MATCH {pattern}" + (" WHERE " + " AND ".join(terms) if terms else "")
    kind = rng.choice(["count", "count", "count", "rows", "aggregate"])
    if kind == "count":
        return finish(rng, prefix, [rng.choice(["count(*)", "count(c)"]) + " AS n"])
    if kind == "rows":
        return finish(rng, prefix, row_return(rng, ["a", "b", "c"]))
    return finish(rng, prefix, aggregate_return(rng, "a", ["b", "c"]))


FAMILIES.append((tested_triangle_query, 2))


# --- chains of hops over one type, each relationship tested on its own ----------------------

def tested_chain_query(rng, g):
    """Two or three hops over one type, mostly the same way, each relationship tested on its own
    property by a test of its own (or left untested), as in (a)-[r1:T]->(b)-[r2:T]->(c) WHERE
    r1.w < 2 AND r2.w > 0: the hops share the node's edges while each keeps its own answers for
    a node its walks reach again and again; neighbours with a hop turned or undirected, labels
    on some nodes, a test across two nodes, an open chain or one closed back on its first node.
    The twin writes the relationships' tests as expressions no per-edge check takes."""
    t = rng.choice(g.types)

    def arrow(name):
        kind = t if rng.random() < 0.85 else rng.choice(g.types)
        return rng.choice(["-[{}]->"] * 5 + ["<-[{}]-", "-[{}]-"]).format(f"{name}:{kind}")

    def node(name):
        return f"({name}{label(rng, 0.6)})"

    names = ["r1", "r2"] + (["r3"] if rng.random() < 0.5 else [])
    ends = ["a", "b", "c", "d"][:len(names) + 1]
    pattern = node("a") + "".join(arrow(r) + node(n) for r, n in zip(names, ends[1:]))
    closed = rng.random() < 0.25
    if closed:
        pattern += f", (a){arrow('r0')}({ends[-1]})"
        names.append("r0")
    tests = []
    for r in names:
        if rng.random() < 0.8:
            op, bound = rng.choice(["<", "<=", ">", ">=", "=", "<>"]), rng.choice(["0", "1", "2", "1.5", "-0.5"])
            prop = rng.choice(["w", "w", "v"])
            tests.append((f"{r}.{prop} {op} {bound}", f"coalesce({r}.{prop}, NULL) {op} {bound}"))
        elif rng.random() < 0.5:
            tests.append((f"{r}.w IS NULL", f"coalesce({r}.w, NULL) IS NULL"))
    if rng.random() < 0.4:
        x, y = rng.sample(ends, 2)
        test = rng.choice([f"{x}.v < {y}.v", f"{x}.w <= {y}.w", f"{x} <> {y}"])
        tests.append((test, test))
    rng.shuffle(tests)
    prefix = f"MATCH {pattern}" + (" WHERE " + " AND ".join(q for q, _ in tests) if tests else "")
    twin_prefix = f"MATCH {pattern}"
    twin_where = " AND ".join(w for _, w in tests)
    kind = rng.choice(["count", "count", "rows", "aggregate", "relationship"])
    if kind == "count":
        items = [rng.choice(["count(*)", f"count({ends[-1]})", f"count(DISTINCT {ends[1]})"]) + " AS n"]
    elif kind == "rows":
        items = row_return(rng, ends)
    elif kind == "aggregate":
        items = aggregate_return(rng, "a", ends[1:])
    else:
        items = [f"{rng.choice(names)}.w AS w", "count(*) AS n"]
    return finish(rng, prefix, items, twin_prefix=twin_prefix if tests else None, twin_where=twin_where)


FAMILIES.append((tested_chain_query, 2))

# --- one hop ranked by the target's stored properties, read by column ----------------------

def ranked_columns_query(rng, g):
    """One hop ranked, with nothing between the pattern and the ORDER BY, by keys every one of
    which is a stored property of the target or reads nothing of it: `b.w` (missing on some
    nodes), `b.v` (integers beside floats, texts now and then), beside them a key of the source
    or the relationship's type, one of which may fail on a text (`a.v * 2`). The target has one
    label or none; the hop goes either way or both, over one type, several or any; the source
    may be tested. With a LIMIT past every match, whole rows are compared, the bound target
    and relationship included (the window then keeps them all); with a small one, the window's
    keys, `b.v` among them only while no live node holds a text there (texts and numbers have no
    set order). The twin ranks after `WITH *`."""
    r = rng.choice(["", "r"])
    step = hop(rng, g, r)
    source = f"(a{label(rng, 0.4)})"
    target = f"(b{rng.choice(['', '', ':A', ':B', ':C'])})"
    test = rng.choice(["", "", " WHERE a.w >= 0", " WHERE a.v IS NULL"])
    whole = rng.random() < 0.4
    texts = any(isinstance(p.get("v"), str) for _, p in g.nodes.values())
    candidates = ["b.w", "b.v"] if whole or not texts else ["b.w"]
    keys = rng.sample(candidates, rng.randint(1, len(candidates)))
    if rng.random() < 0.4:
        keys.insert(rng.randint(0, len(keys)), rng.choice(["a.w"] + (["type(r)"] if r else [])))
    if rng.random() < 0.1:
        keys.append("a.v * 2")
    items = [f"{k} AS k{n}" for n, k in enumerate(keys)]
    order = [f"k{n}{rng.choice(['', ' DESC'])}" for n in range(len(keys))]
    if whole:
        items += ["b._id AS b", "a._id AS a", "b.v AS bv"] + (["r.w AS rw", "type(r) AS t"] if r else [])
        window, columns = " LIMIT 100000", None
    else:
        window = rng.choice([f" LIMIT {rng.randint(1, 8)}", f" SKIP {rng.randint(1, 3)} LIMIT {rng.randint(1, 6)}"])
        columns = [f"k{n}" for n in range(len(keys))]
    prefix = f"MATCH {source}{step}{target}{test}"
    ret = f"RETURN {', '.join(items)} ORDER BY {', '.join(order)}{window}"
    return Query(f"{prefix} {ret}", f"{prefix} WITH * {ret}", columns)


FAMILIES.append((ranked_columns_query, 2))

# --- the top groups of a walk aggregate ------------------------------------------------------

def ranked_groups_query(rng, g):
    """Groups of a walk from a label scan (keyed on the source: `a.w`, missing on some nodes and
    integers beside floats, or its id, or no key), ranked by their aggregates of the last node
    and perhaps the key, under SKIP / LIMIT. Only the window's groups become rows, and groups
    whose sort keys tie keep the aggregate's own order: whole rows are compared, so a tie at the
    cut that keeps another group shows. One hop, or two with the second open or closing on the
    source; the twin ranks after `WITH *`."""
    source = f"(a{rng.choice([':A', ':B', ':C', ''])})"
    pattern = f"{source}{hop(rng, g)}(b{label(rng, 0.6)})"
    if not g.large and rng.random() < 0.3:
        pattern += rng.choice([f"{hop(rng, g)}(c{label(rng, 0.6)})", f", (b){hop(rng, g)}(a)"])
    last = "c" if "(c" in pattern else "b"
    key = rng.choice(["a.w", "a.w", "a._id", None])
    items = [f"{key} AS k"] if key else []
    aggregates = rng.sample(["count(*)", f"count({last})", f"sum({last}.w)", f"min({last}.w)", f"max({last}.w)",
                             f"avg({last}.w)"], rng.randint(1, 3))
    items += [f"{a} AS a{n}" for n, a in enumerate(aggregates)]
    sorted_on = rng.sample([f"a{n}" for n in range(len(aggregates))], rng.randint(1, len(aggregates)))
    if key == "a.w" and rng.random() < 0.4:
        sorted_on.insert(rng.randint(0, len(sorted_on)), "k")
    order = ", ".join(f"{c}{rng.choice(['', ' DESC'])}" for c in sorted_on)
    window = rng.choice([f" LIMIT {rng.randint(1, 4)}", f" SKIP {rng.randint(1, 3)} LIMIT {rng.randint(1, 3)}",
                         " LIMIT 0", " LIMIT 1000", f" SKIP {rng.randint(0, 2)}"])
    prefix = f"MATCH {pattern}"
    ret = f"RETURN {', '.join(items)} ORDER BY {order}{window}"
    columns = [i.rsplit(" AS ", 1)[1] for i in items]
    return Query(f"{prefix} {ret}", f"{prefix} WITH * {ret}", columns)


FAMILIES.append((ranked_groups_query, 2))
ONE_HOP.add(ranked_groups_query)

# --- cycles counted without a row per match ------------------------------------------------

def counted_cycle_query(rng, g):
    """A chain of hops closed by a last hop between two of its nodes, and nothing but count(*)
    over it, as in (a)-[r1]->(b)-[r2]->(c), (a)-[r3]->(c) WHERE r1.w < 2 AND ... AND a.v < b.v
    RETURN count(*): counted hop by hop without a row per match. Neighbours: two to four hops,
    the closing hop from the first node or back to it, hops turned or undirected, named or not,
    of one type, of several or of any; labels on some nodes; tests on some relationships only,
    on nodes at any hop, across a relationship and a node or two relationships, or holding a text
    (which the relationships' own tests then leave to the row, as they do for a test that could
    fail); one test on every relationship, as the dated triangle has; every node of one label or
    labels on some; two counts side by side."""
    def arrow(name):
        t = ":" + rng.choice(g.types) if rng.random() < 0.8 else types(rng, g, 0.3)
        return rng.choice(["-[{}]->"] * 4 + ["<-[{}]-", "-[{}]-"]).format(name + t)

    # Every node of one label, as the dated triangle has: hops whose partners come from passing
    # edges then read them from one scan of the label, shared by hops reading the same of them.
    shared = rng.choice([":A", ":B", ":C"]) if rng.random() < 0.3 else ""

    def node(name):
        return f"({name}{shared or label(rng, 0.5)})"

    length = rng.choice([2, 3, 3, 3, 4])
    nodes = ["a", "b", "c", "d", "e"][:length]
    rels = [f"r{i + 1}" if rng.random() < 0.85 else "" for i in range(length)]
    pattern = node("a") + "".join(arrow(r) + node(n) for r, n in zip(rels, nodes[1:]))
    x, y = rng.choice([("a", nodes[-1]), (nodes[-1], "a"), ("a", nodes[-1]), (nodes[1], nodes[-1])])
    if length == 2 and x == nodes[1]:
        x = "a"
    pattern += f", ({x}){arrow(rels[-1])}({y})" if rng.random() < 0.8 else f"{arrow(rels[-1])}(a)"
    named = [r for r in rels if r]
    tests = []
    # One test on every relationship, as a dated triangle has: hops of one type walked either way
    # then share one pass over the type's passing edges, each side kept apart.
    same = rng.random() < 0.25
    op, bound, prop = rng.choice(["<", "<=", ">", "="]), rng.choice(["0", "1", "2", "1.5"]), rng.choice(["w", "v"])
    for r in named:
        if same:
            tests.append(f"{r}.{prop} {op} {bound}" if rng.random() < 0.9 else f"{r}.w IS NOT NULL")
        elif rng.random() < 0.7:
            op, bound = rng.choice(["<", "<=", ">", ">=", "=", "<>"]), rng.choice(["0", "1", "2", "1.5", "-0.5"])
            tests.append(f"{r}.{rng.choice(['w', 'w', 'v'])} {op} {bound}")
        elif rng.random() < 0.3:
            tests.append(f"{r}.w IS NULL")
    # A relationship read past its own tests (by another's, or whole) is bound as read, not by its ends.
    if len(named) > 1 and rng.random() < 0.15:
        r, q = rng.sample(named, 2)
        tests.append(rng.choice([f"{r}.w <= {q}.w", f"{r} <> {q}", f"{r}.v IS NULL OR {q}.w > 0"]))
    for _ in range(rng.choice([0, 1, 1, 2])):
        u, v = rng.sample(nodes, 2)
        tests.append(rng.choice([f"{u}.v < {v}.v", f"{u}.w <= {v}.w", f"{u}.v <> {v}.w", f"{u} <> {v}",
                                 f"{u}.v > 0", f"{u}.w IS NULL"]))
    if named and rng.random() < 0.15:
        tests.append(f"{rng.choice(named)}.w < {rng.choice(nodes)}.v")
    if rng.random() < 0.15:
        tests.append(f"{rng.choice(nodes)}.v <> 'x'")
    # A relationship's property against a fixed value on either side, of any kind: a text (which
    # a number never meets), NULL, a float or an integer, tested on the edges' columns.
    if named and rng.random() < 0.2:
        bound = rng.choice(["'x'", "'1'", "NULL", "1.0", "2", "-0.25"])
        op, r = rng.choice(["<", "<=", ">", ">=", "=", "<>"]), rng.choice(named)
        tests.append(rng.choice([f"{bound} {op} {r}.v", f"{r}.{rng.choice(['v', 'w'])} {op} {bound}"]))
    rng.shuffle(tests)
    prefix = f"MATCH {pattern}" + (" WHERE " + " AND ".join(tests) if tests else "")
    items = ["count(*) AS n"] + (["count(*) AS m"] if rng.random() < 0.2 else [])
    return finish(rng, prefix, items)


FAMILIES.append((counted_cycle_query, 2))

ONE_HOP.add(ranked_columns_query)


# --- partners nothing reads: counted past a hop, at the end of a walk or on its way ----------

def unread_partners_query(rng, g):
    """Hops whose partners nothing reads but a count, so that only whether each is live and
    carries the target's labels matters (a deleted node's relationships stay stored): the
    partners of a read node counted per that node (`(a)-(b:X)-(c)`, `c` with a label or
    none), a variable-length walk's far ends counted (its nodes on the way read no more than
    they), or one hop's partners counted in total. The twin reads every partner whole
    (`properties(x)`), so no read of the labels alone stands in for it."""
    source = f"(a{label(rng, 0.3)})"
    shape = rng.choice(["two", "walk", "one"] if not g.large else ["one"])
    if shape == "two":
        prefix = f"MATCH {source}{hop(rng, g)}(b{rng.choice([':A', ':B', ':C'])}){hop(rng, g)}(c{label(rng)})"
        counted, items = "c", [rng.choice(["b._id", "b.w"]) + " AS k", "count(c) AS n"]
    elif shape == "walk":
        lo, hi = rng.choice([(1, 2), (1, 3), (2, 3)])
        prefix = f"MATCH (c{label(rng)}){hop(rng, g, '', f'*{lo}..{hi}')}{source}"
        counted = "c"
        items = rng.choice([["count(c) AS n"], ["a._id AS k", "count(c) AS n"]])
    else:
        prefix = f"MATCH {source}{hop(rng, g)}(b{label(rng)})"
        counted = "b"
        items = rng.choice([[f"count(b) AS n"], ["a._id AS k", "count(b) AS n"], ["a.w AS k", "count(*) AS n"]])
    return finish(rng, f"{prefix}{where(rng, g, ['a'], 0.25)}", items,
                  twin_where=f"properties({counted}) IS NOT NULL")


FAMILIES.append((unread_partners_query, 2))
ONE_HOP.add(unread_partners_query)


def random_query(rng, g):
    families = [(f, w) for f, w in FAMILIES if not g.large or f in ONE_HOP]
    family = rng.choices([f for f, _ in families], weights=[w for _, w in families])[0]
    return family(rng, g)


# --- comparison -----------------------------------------------------------------------------

def canonical(v):
    """A value in a form that sorts across kinds and compares numbers by value (1 = 1.0, and a
    sum or average equal to the last few digits whatever the order it was taken in)."""
    if v is None:
        return (0,)
    if isinstance(v, bool):
        return (1, v)
    if isinstance(v, (int, float)):
        return (2, float(f"{float(v):.12g}") if math.isfinite(v) else repr(float(v)))
    if isinstance(v, str):
        return (3, v)
    if isinstance(v, list):
        return (4, tuple(canonical(x) for x in v))
    if isinstance(v, dict):
        return (5, tuple(sorted((k, canonical(x)) for k, x in v.items())))
    return (6, repr(v))


def same(q, got, want):
    if isinstance(got, str) and isinstance(want, str):
        # The same failure (where in the text differs: the twin's text is longer); a parse or
        # planning failure means the generator wrote a bad query.
        unplaced = lambda e: re.sub(r" at \[\d+\.\.\d+\)", "", e)
        return unplaced(got) == unplaced(want) and "execution error" in got
    if isinstance(got, str) or isinstance(want, str):
        return False
    if [list(r) for r in got[:1]] != [list(r) for r in want[:1]]:
        return False  # columns
    rows = lambda out: [tuple(canonical(x) for x in r.values()) for r in out]
    if q.sort_columns:
        keys = lambda out: [tuple(canonical(r[k]) for k in q.sort_columns) for r in out]
        return keys(got) == keys(want)
    if q.limit is not None:
        return len(got) == min(q.limit, len(want)) and not Counter(rows(got)) - Counter(rows(want))
    return sorted(rows(got)) == sorted(rows(want))


@dataclass
class Mismatch:
    seed: int
    known: bool  # in a category DIFFTEST_KNOWN lists
    report: str


def report(seed, state, executor, q, got, want, g, known):
    def show(out):
        if isinstance(out, str):
            return "  " + out
        return "\n".join("  " + g.name(repr(r)) for r in out) or "  (no rows)"
    difference = ""
    if not isinstance(got, str) and not isinstance(want, str) and not q.sort_columns:
        # Rows as compared: the multisets' difference, for a reader of long answers.
        key = lambda r: tuple(canonical(v) for v in r.values())

        def beyond(out, other):
            left = Counter(map(key, out)) - Counter(map(key, other))
            kept = []
            for r in out:
                if left[key(r)] > 0:
                    left[key(r)] -= 1
                    kept.append(r)
            return kept
        difference = (f"only in {executor}'s answer:\n{show(beyond(got, want))}\n"
                      f"only in the twin's answer:\n{show(beyond(want, got))}\n")
    return (f"seed {seed}, state '{state}', executor {executor}{' (known fault category)' if known else ''}\n"
            f"query: {q.text}\n{executor}:\n{show(got)}\n"
            f"twin on the row path: {q.twin}\n{show(want)}\n{difference}"
            f"{g.dump()}\nre-run: {RERUN.format(seed=seed, large=' --large' if g.large else '')}")


def known_categories():
    return {c.strip() for c in os.environ.get("DIFFTEST_KNOWN", "").split(",") if c.strip()}


def check_state(client, g, rng, seed, state, queries, out, known):
    for _ in range(queries):
        q = random_query(rng, g)
        categories = set(q.categories) | ({"dangling"} if g.dangling() else set())
        want = run(client, q.twin, ROW_PATH)
        for name, env in EXECUTORS.items():
            got = run(client, q.text, env)
            if not same(q, got, want):
                is_known = bool(categories & known)
                out.append(Mismatch(seed, is_known, report(seed, state, name, q, got, want, g, is_known)))
                break  # one report per query


def check_seed(seed, queries=None, known=None, large=False):
    """Every disagreement the seed finds, in the order met."""
    known = known_categories() if known is None else known
    queries = queries or (QUERIES_PER_STATE_LARGE if large else QUERIES_PER_STATE)
    rng = random.Random(seed)
    g, (first, second) = make_graph(rng, large)
    client = velkor.Client(f"memory://difftest-{seed}-{next(_clients)}")
    found = []

    def check(state):
        check_state(client, g, rng, seed, state, queries, found, known)

    stage(client, g, first)
    check("committed")
    flush(client, g)
    check("flushed")
    stage(client, g, second)
    check("flushed, then more committed")
    if rng.random() < 0.5:
        flush(client, g)
    mutate(client, g, rng)
    check("flushed, then deleted and overwritten")
    flush(client, g)
    check("deleted, then flushed")
    return found
