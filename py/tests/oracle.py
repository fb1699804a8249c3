"""Seeded check of every executor against a model of the graph, evaluated by brute force.

The differential check (differential.py) compares each shortcut with a twin run on the same
engine, so a fault both share (how a node value is read) is invisible to it. Here nothing is
shared: a seed makes a small random graph (labels A, B, M, nodes of two labels and of none,
relationships T and K, self-loops, ways back, the chain (:A)-[:T]->(:M)-[:T]->(:B)), keeps it in
plain Python beside the store (`Graph`), and every answer is worked out from that model with
openCypher's meaning as this engine takes it: a pattern is matched by trying every node and
every walk, and every walk is followed (a relationship may come back within a walk or a
pattern); a relationship is visible only while both its ends are live (a plainly deleted node
leaves its relationships stored, unseen); setting a property to null stores a null; sum, min
and max of no values are null; ORDER BY puts nulls last in either direction.

Queries are built from a few templates the model evaluates directly, not parsed: chains of
hops (one hop, variable length from zero or one, anonymous middle nodes, zero-length steps after
a node nothing else reads, a closing hop back to the first node, named paths), a second MATCH
from a node reached by an earlier hop, walks between two nodes bound before (to a labelled end
through nodes without that label), shortestPath, OPTIONAL MATCH (of one hop: it takes no
variable length), pattern comprehensions; each returns whole nodes, paths, properties, labels,
keys, or counts, sums and extremes, filtered and ordered; a named path is returned, measured
(length, size), tested for null, counted or counted distinct, alone or beside other reads. Writes
go through the same bindings (SET a property, from the node's own property, REMOVE, label
changes, MERGE from the bound node) on the model too, and the whole stored graph is read back and
compared with the model's after each.

Every query runs on every executor in every storage state: committed only, flushed, flushed with
more committed on top, after deletions and overwrites, flushed again, and reopened from the
file store. Run from py/tests (pytest) or from `scripts/differential.py --oracle` for more seeds.
"""
import os
import random
import tempfile
import uuid
from dataclasses import dataclass, field

import velkor
from bounded import EXECUTORS
from differential import Graph, batches, canonical, flush, mutate, run, stage, value

RERUN = "PYTHONPATH=build/py /usr/bin/python3 scripts/differential.py --oracle --start {seed} --seeds 1"
QUERIES_PER_STATE = 10
# The store's files go to memory where the machine has such a place: a seed commits and flushes
# often, and on a disk waiting for its syncs takes most of the check's time.
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else None
TYPES = ["T", "K"]
LABEL_SETS = [[], ["A"], ["B"], ["M"], ["A", "B"], ["B", "M"]]


# --- the graph ------------------------------------------------------------------------------

def make_graph(rng):
    """A dozen nodes, each with a unique `name`, an integer `k` or none, a `v` of any kind or
    none; relationships in two batches (the second committed after a flush)."""
    count = rng.randint(6, 11)
    ids = [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(count)]
    g = Graph(types=list(TYPES))
    g.names = {i: f"n{k}" for k, i in enumerate(ids)}
    nodes = {}
    for i in ids:
        p = {"name": g.names[i]}
        if rng.random() < 0.7:
            p["k"] = rng.randint(-1, 3)
        if (v := value(rng)) is not None:
            p["v"] = v
        nodes[i] = (list(rng.choice(LABEL_SETS)), p)
    edges = {}
    if rng.random() < 0.6:  # a walk to a B through a node without that label
        a, m, b = rng.sample(ids, 3)
        for i, labels in ((a, ["A"]), (m, ["M"]), (b, ["B"])):
            nodes[i] = (labels, nodes[i][1])
        edges[("T", a, m)] = {}
        edges[("T", m, b)] = {}
    hubs = rng.sample(ids, 2)
    end = lambda: rng.choice(hubs) if rng.random() < 0.25 else rng.choice(ids)
    for _ in range(rng.randint(count, 2 * count)):
        s = end()
        d = s if rng.random() < 0.08 else end()
        edges[(rng.choice(TYPES), s, d)] = {"w": rng.randint(0, 3)} if rng.random() < 0.5 else {}
        if rng.random() < 0.25:
            edges[(rng.choice(TYPES), d, s)] = {}
    return g, batches(rng, nodes, edges)


class Model:
    """The graph's visible part, as the queries see it."""

    def __init__(self, g):
        self.g = g
        self.out, self.into = {i: [] for i in g.nodes}, {i: [] for i in g.nodes}
        for key in g.edges:
            _, s, d = key
            if s in g.nodes and d in g.nodes:
                self.out[s].append((key, d))
                self.into[d].append((key, s))

    def node(self, i):
        if i is None:
            return None
        labels, props = self.g.nodes[i]
        labels = sorted(labels)
        return {"_kind": "node", "id": i, "label": labels[0] if labels else "", "labels": labels,
                "properties": dict(sorted(props.items()))}

    def rel(self, key):
        t, s, d = key
        return {"_kind": "rel", "edge_type": t, "src": s, "dst": d,
                "properties": dict(sorted(self.g.edges[key].items()))}


# --- patterns -------------------------------------------------------------------------------

@dataclass
class NodeP:
    var: str | None = None
    labels: tuple = ()
    props: dict = field(default_factory=dict)

    def text(self):
        inline = ", ".join(f"{k}: {v!r}" for k, v in self.props.items())
        return f"({self.var or ''}{''.join(':' + l for l in self.labels)}{' {' + inline + '}' if inline else ''})"


@dataclass
class RelP:
    types: tuple = ()
    forward: bool = True
    lengths: tuple | None = None  # (least, most) for a variable-length step; None for one hop
    upto: bool = False  # written `*..most`

    def text(self):
        t = ":" + "|".join(self.types) if self.types else ""
        if self.lengths:
            lo, hi = self.lengths
            t += f"*..{hi}" if self.upto else f"*{lo}" if lo == hi else f"*{lo}..{hi}"
        return f"-[{t}]->" if self.forward else f"<-[{t}]-"


@dataclass
class PathP:
    nodes: list
    rels: list
    name: str | None = None
    shortest: bool = False

    def text(self):
        body = self.nodes[0].text() + "".join(r.text() + n.text() for r, n in zip(self.rels, self.nodes[1:]))
        if self.shortest:
            body = f"shortestPath({body})"
        return f"{self.name} = {body}" if self.name else body


@dataclass
class Clause:
    paths: list
    where: tuple | None = None
    optional: bool = False

    def text(self):
        head = "OPTIONAL MATCH " if self.optional else "MATCH "
        return head + ", ".join(p.text() for p in self.paths) + (f" WHERE {cond_text(self.where)}" if self.where else "")

    def variables(self):
        names = {n.var for p in self.paths for n in p.nodes if n.var}
        return names | {p.name for p in self.paths if p.name}


@dataclass
class Choice:
    """A cell any of whose values is right (one of several shortest paths)."""
    values: list


def fits(m, i, pat, row):
    labels, props = m.g.nodes[i]
    if pat.var and pat.var in row and row[pat.var] != i:
        return False
    return set(pat.labels) <= set(labels) and all(props.get(k) == v for k, v in pat.props.items())


def walks(m, start, rel):
    """(end, [relationship, node, ...]) of every walk the step takes from `start`."""
    lo, hi = rel.lengths or (1, 1)
    adjacent = m.out if rel.forward else m.into

    def go(here, trail):
        if len(trail) // 2 >= lo:
            yield here, trail
        if len(trail) // 2 < hi:
            for key, there in adjacent[here]:
                if not rel.types or key[0] in rel.types:
                    yield from go(there, trail + [key, there])
    return go(start, [])


def match_path(m, row, pat):
    """(row, path elements) of every match of a path pattern."""
    first = pat.nodes[0]
    starts = [row[first.var]] if first.var in row else list(m.g.nodes)

    def extend(r, n, elements):
        if n == len(pat.rels):
            yield r, elements
            return
        target = pat.nodes[n + 1]
        for end, trail in walks(m, elements[-1], pat.rels[n]):
            if fits(m, end, target, r):
                yield from extend(dict(r, **({target.var: end} if target.var else {})), n + 1, elements + trail)

    for i in starts:
        if i is not None and fits(m, i, first, row):
            yield from extend(dict(row, **({first.var: i} if first.var else {})), 0, [i])


def match_shortest(m, row, pat):
    """shortestPath between two bound nodes: its row with a Choice of every shortest walk."""
    x, y = row[pat.nodes[0].var], row[pat.nodes[1].var]
    if x is None or y is None or not fits(m, y, pat.nodes[1], row):
        return []
    found = [trail for end, trail in walks(m, x, pat.rels[0]) if end == y]
    if not found:
        return []
    least = min(len(t) for t in found)
    return [dict(row, **{pat.name: Choice([[x] + t for t in found if len(t) == least])})]


def match_clause(m, rows, clause):
    out = []
    for row in rows:
        partial = [row]
        for pat in clause.paths:
            if pat.shortest:
                partial = [r for r0 in partial for r in match_shortest(m, r0, pat)]
            else:
                partial = [dict(r, **({pat.name: e} if pat.name else {})) for r0 in partial for r, e in match_path(m, r0, pat)]
        kept = [r for r in partial if clause.where is None or truth(m, clause.where, r) is True]
        if clause.optional and not kept:
            kept = [dict(row, **{v: None for v in clause.variables() if v not in row})]
        out.extend(kept)
    return out


# --- expressions ----------------------------------------------------------------------------
# Expressions are tuples: ("node", x), ("prop", x, key), ("labels", x), ("keys", x),
# ("properties", x), ("id", x), ("path", p), ("length", p), ("size", p), ("isnull", p), ("plus", e, n),
# ("comprehension", x, PathP from x, key of its last node); aggregates ("count*",),
# ("count", e), ("distinct", e), ("sum", e), ("min", e), ("max", e).

AGGREGATES = {"count*", "count", "distinct", "sum", "min", "max"}


def expr_text(e):
    kind = e[0]
    if kind == "node":
        return e[1]
    if kind == "prop":
        return f"{e[1]}.{e[2]}"
    if kind in ("labels", "keys", "properties", "length", "size"):
        return f"{kind}({e[1]})"
    if kind == "isnull":
        return f"{e[1]} IS NULL"
    if kind == "id":
        return f"{e[1]}._id"
    if kind == "path":
        return e[1]
    if kind == "plus":
        return f"{expr_text(e[1])} + {e[2]}"
    if kind == "comprehension":
        return f"[{e[2].text()} | {e[2].nodes[-1].var}.{e[3]}]"
    if kind == "count*":
        return "count(*)"
    if kind == "distinct":
        return f"count(DISTINCT {expr_text(e[1])})"
    return f"{kind}({expr_text(e[1])})"


def evaluate(m, e, row):
    kind = e[0]
    if kind in ("path", "length", "size", "isnull"):
        path = row[e[1]]
        if kind == "isnull":
            return path is None
        if path is None:
            return None
        if isinstance(path, Choice):
            return Choice([evaluate(m, e, dict(row, **{e[1]: p})) for p in path.values])
        if kind in ("length", "size"):
            return len(path) // 2
        return [m.node(x) if n % 2 == 0 else m.rel(x) for n, x in enumerate(path)]
    if kind == "plus":
        x = evaluate(m, e[1], row)
        return None if x is None else x + e[2]
    if kind == "comprehension":
        pat, key = e[2], e[3]
        return Unordered([m.g.nodes[r[pat.nodes[-1].var]][1].get(key) for r, _ in match_path(m, row, pat)])
    i = row[e[1]]
    if i is None:
        return None
    labels, props = m.g.nodes[i]
    if kind == "node":
        return m.node(i)
    if kind == "prop":
        return props.get(e[2])
    if kind == "labels":
        return sorted(labels)
    if kind == "keys":
        return sorted(props)
    if kind == "properties":
        return dict(props)
    return i  # id


@dataclass
class Unordered:
    """A list whose order the query leaves open: compared as a multiset."""
    values: list


def compare(a, b, op):
    if a is None or b is None:
        return None
    return {"=": a == b, "<>": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def cond_text(c):
    kind = c[0]
    if kind == "and":
        return " AND ".join(cond_text(x) for x in c[1:])
    if kind == "cmp":
        return f"{expr_text(c[2])} {c[1]} {c[3]!r}"
    if kind == "null":
        return f"{expr_text(c[1])} IS {'NOT ' if c[2] else ''}NULL"
    if kind == "label":
        return f"({c[1]}:{c[2]})"
    return f"{c[1]} <> {c[2]}"  # "ne"


def truth(m, c, row):
    """True, False or None (unknown), as openCypher's three-valued logic has it."""
    kind = c[0]
    if kind == "and":
        values = [truth(m, x, row) for x in c[1:]]
        return False if False in values else None if None in values else True
    if kind == "cmp":
        return compare(evaluate(m, c[2], row), c[3], c[1])
    if kind == "null":
        return (evaluate(m, c[1], row) is None) != c[2]
    if kind == "label":
        return None if row[c[1]] is None else c[2] in m.g.nodes[row[c[1]]][0]
    return compare(row[c[1]], row[c[2]], "<>")


# --- queries --------------------------------------------------------------------------------

@dataclass
class Query:
    clauses: list
    items: list  # (expression, alias)
    order: tuple | None = None  # (alias, descending)
    carried: list | None = None  # variables passed through `WITH` before the RETURN

    def text(self):
        parts = [c.text() for c in self.clauses]
        if self.carried:
            parts.append("WITH " + ", ".join(self.carried))
        parts.append("RETURN " + ", ".join(f"{expr_text(e)} AS {a}" for e, a in self.items))
        if self.order:
            parts.append(f"ORDER BY {self.order[0]}{' DESC' if self.order[1] else ''}")
        return " ".join(parts)


def answer(m, q):
    """The rows the query must give, each a dict from alias to value."""
    rows = [{}]
    for clause in q.clauses:
        rows = match_clause(m, rows, clause)
    keys = [(e, a) for e, a in q.items if e[0] not in AGGREGATES]
    aggregates = [(e, a) for e, a in q.items if e[0] in AGGREGATES]
    if not aggregates:
        out = [{a: evaluate(m, e, r) for e, a in q.items} for r in rows]
    else:
        groups = {}
        for r in rows:
            values = [evaluate(m, e, r) for e, _ in keys]
            groups.setdefault(tuple(canonical(v) for v in values), (values, []))[1].append(r)
        if not groups and not keys:
            groups[()] = ([], [])
        out = []
        for values, members in groups.values():
            row = {a: v for (_, a), v in zip(keys, values)}
            for e, a in aggregates:
                row[a] = fold(m, e, members)
            out.append({a: row[a] for _, a in q.items})
    if q.order:
        alias, descending = q.order
        present = sorted((r for r in out if r[alias] is not None), key=lambda r: canonical(r[alias]), reverse=descending)
        out = present + [r for r in out if r[alias] is None]  # nulls last, either way
    return out


def fold(m, e, rows):
    if e[0] == "count*":
        return len(rows)
    values = [v for v in (evaluate(m, e[1], r) for r in rows) if v is not None]
    if e[0] == "count":
        return len(values)
    if e[0] == "distinct":
        return len({canonical(v) for v in values})
    if not values:
        return None  # sum as well: this engine's sum of nothing is null
    if e[0] == "sum":
        return sum(values)
    return (min if e[0] == "min" else max)(values)


def label_of(rng, p=0.5, choices=("A", "B", "M")):
    return () if rng.random() < p else (rng.choice(choices),)


def types_of(rng):
    return rng.choice([("T",), ("T",), ("K",), ("T", "K"), ()])


def step(rng, lengths=None):
    """A step of the given lengths ("hop": one hop), or of random ones (one hop among them);
    mostly forward."""
    if lengths is None and rng.random() < 0.55:
        lengths = rng.choice([(0, 0), (0, 1), (0, 1), (0, 2), (1, 1), (1, 2), (1, 3), (2, 2), (2, 3)])
    return RelP(types_of(rng), rng.random() < 0.8, None if lengths in (None, "hop") else lengths)


def anchor(rng, g):
    """An inline name, now and then, on a first node: an index lookup (of a deleted node too)."""
    names = [g.names[i] for i in list(g.nodes) + list(g.deleted)]
    return {"name": rng.choice(names)} if rng.random() < 0.2 else {}


def chain(rng, g, head="a", last="c"):
    """A path of one to three steps from `head` to `last`; the middle nodes are anonymous, or
    named and read by nothing but the pattern. Now and then it closes back on `head`, and may
    go on from there to `last` by a step of length zero or more."""
    length = rng.choice([1, 2, 2, 3])
    nodes = [NodeP(head, label_of(rng, 0.4), anchor(rng, g))]
    for n in range(1, length):
        nodes.append(NodeP(f"m{n}" if rng.random() < 0.3 else None, label_of(rng, 0.6)))
    closing = rng.random() < 0.15
    nodes.append(NodeP(head if closing else last, () if closing else label_of(rng, 0.6)))
    rels = [step(rng) for _ in range(length)]
    if closing and rng.random() < 0.5:
        nodes.append(NodeP(last, label_of(rng, 0.6)))
        rels.append(step(rng, rng.choice([(0, 0), (0, 1)])))
    return PathP(nodes, rels)


def node_items(rng, x):
    """What a row returns of a node."""
    return rng.choice([[("node", x)], [("prop", x, "name")], [("prop", x, "k")], [("labels", x)],
                       [("keys", x)], [("properties", x)], [("prop", x, "name"), ("prop", x, "v")],
                       [("id", x), ("plus", ("prop", x, "k"), 1)]])


def aggregate_items(rng, x, keyed_on):
    items = []
    if rng.random() < 0.5:
        items.append(rng.choice([("prop", keyed_on, "name"), ("node", keyed_on), ("labels", keyed_on)]))
    for _ in range(rng.randint(1, 3)):
        items.append(rng.choice([("count*",), ("count", ("prop", x, "k")), ("sum", ("prop", x, "k")),
                                 ("count", ("node", x)), ("distinct", ("node", x)), ("min", ("prop", x, "name")),
                                 ("max", ("prop", x, "k")), ("count", ("prop", x, "v")), ("min", ("prop", x, "k"))]))
    return items


def condition(rng, variables):
    x, y = rng.choice(variables), rng.choice(variables)
    return rng.choice([("cmp", ">=", ("prop", x, "k"), 1), ("cmp", "<", ("prop", x, "k"), 2),
                       ("cmp", "=", ("prop", x, "k"), 0), ("null", ("prop", x, "k"), False),
                       ("null", ("prop", x, "v"), True), ("cmp", "<>", ("prop", x, "name"), "n1"),
                       ("label", x, rng.choice(["A", "B", "M"])), ("ne", x, y)])


def where(rng, variables, p=0.35):
    if rng.random() >= p:
        return None
    return ("and",) + tuple(condition(rng, variables) for _ in range(rng.choice([1, 1, 2])))


def named(clauses):
    return [v for c in clauses for v in sorted(c.variables()) if v and not v.startswith("p")]


def finish(rng, clauses, focus, paths=()):
    """The RETURN of a read: rows of the focus node (and of the paths), or aggregates."""
    variables = [v for v in named(clauses) if v in ("a", "b", "c", "x")]
    if rng.random() < 0.35:
        items = aggregate_items(rng, focus, rng.choice(variables))
        # A path counted or measured only, or read beside that (counted distinct: compared whole).
        for p in paths:
            items.append(rng.choice([("count", ("path", p)), ("sum", ("length", p)), ("max", ("size", p)),
                                     ("distinct", ("path", p)), ("count", ("isnull", p))]))
    else:
        items = node_items(rng, focus)
        if rng.random() < 0.4:
            items += node_items(rng, rng.choice(variables))
        for p in paths:
            items.append(rng.choice([("path", p), ("length", p), ("size", p), ("isnull", p)]))
    items = [(e, f"r{n}") for n, e in enumerate(items)]
    order = None
    ordered = [a for e, a in items if e[0] == "prop" and e[2] in ("name", "k")]
    if ordered and rng.random() < 0.25:
        order = (rng.choice(ordered), rng.random() < 0.5)
    carried = None
    if rng.random() < 0.2:
        carried = sorted({v for c in clauses for v in c.variables()})
    return Query(clauses, items, order, carried)


def chain_query(rng, g):
    """One MATCH of a chain, perhaps named as a path, perhaps with a closing pattern."""
    path = chain(rng, g)
    if rng.random() < 0.3:
        path.name = "p"
    paths = [path]
    if path.nodes[-1].var == "c" and rng.random() < 0.15:
        paths.append(PathP([NodeP("c"), NodeP("a")], [step(rng, rng.choice([None, (1, 1), (1, 2)]))]))
    clause = Clause(paths, where(rng, named([Clause(paths)])))
    focus = path.nodes[-1].var
    return finish(rng, [clause], focus, ["p"] if path.name else [])


def second_match_query(rng, g):
    """A MATCH from a node an earlier hop reached and nothing else read."""
    first = Clause([PathP([NodeP("a", label_of(rng, 0.3), anchor(rng, g)), NodeP("x", label_of(rng, 0.7))],
                          [step(rng, rng.choice([None, None, (1, 2)]))])])
    optional = rng.random() < 0.2  # of one hop: OPTIONAL MATCH takes no variable length
    lengths = "hop" if optional else rng.choice([(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), None])
    second = PathP([NodeP("x"), NodeP("c", label_of(rng, 0.6))], [step(rng, lengths)])
    if rng.random() < 0.3:
        second.name = "p"
    clauses = [first, Clause([second], where(rng, ["a", "x", "c"]), optional)]
    return finish(rng, clauses, "c", ["p"] if second.name else [])


def bound_ends(rng, g):
    """Two nodes bound before a walk between them: a pair (of labels, perhaps by name), or the
    ends of a hop."""
    if rng.random() < 0.3:
        return Clause([PathP([NodeP("a", label_of(rng, 0.4)), NodeP("b", label_of(rng, 0.5))], [step(rng, None)])])
    a = NodeP("a", label_of(rng, 0.3, ("A", "M")), anchor(rng, g))
    b = NodeP("b", label_of(rng, 0.3, ("B", "M")), anchor(rng, g))
    return Clause([PathP([a], []), PathP([b], [])], ("ne", "a", "b") if rng.random() < 0.6 else None)


def bound_walk_query(rng, g):
    """A walk to a node bound before, written with a label again or not."""
    bound = bound_ends(rng, g)
    lengths = rng.choice([(0, 1), (1, 1), (1, 2), (2, 2), (1, 3), (0, 3), (3, 3)])
    target_labels = bound.paths[-1].nodes[-1].labels if rng.random() < 0.6 else ()
    walk = PathP([NodeP("a"), NodeP("b", target_labels)], [RelP(types_of(rng), rng.random() < 0.8, lengths)],
                 "p" if rng.random() < 0.4 else None)
    clauses = [bound, Clause([walk])]
    if rng.random() < 0.3:
        counted = [(("count*",), "n")]
        if walk.name and rng.random() < 0.6:
            counted = [(("count", ("path", "p")), "n")] + rng.choice([[], [(("sum", ("length", "p")), "l")]])
        return Query(clauses, counted)
    return finish(rng, clauses, "b", ["p"] if walk.name else [])


def shortest_query(rng, g):
    """shortestPath between bound nodes: its length, its ends, the path itself (any of the
    shortest ones)."""
    bound = bound_ends(rng, g)
    bound.where = ("ne", "a", "b")
    labels = bound.paths[-1].nodes[-1].labels if rng.random() < 0.5 else ()
    path = PathP([NodeP("a"), NodeP("b", labels)],
                 [RelP(types_of(rng), rng.random() < 0.8, (1, rng.choice([2, 3, 4])), upto=True)], "p", True)
    items = [("prop", "a", "name"), ("prop", "b", "name"), rng.choice([("length", "p"), ("path", "p")])]
    return Query([bound, Clause([path])], [(e, f"r{n}") for n, e in enumerate(items)])


def comprehension_query(rng, g):
    """A pattern comprehension from a node an earlier hop reached."""
    first = Clause([PathP([NodeP("a", label_of(rng, 0.3)), NodeP("x", label_of(rng, 0.7))], [step(rng, None)])])
    inner = PathP([NodeP("x"), NodeP("y", label_of(rng, 0.7))],
                  [step(rng, rng.choice([(0, 0), (0, 1), (0, 2), (1, 1), None]))])
    key = rng.choice(["name", "k"])
    items = [("prop", "a", "name"), ("comprehension", "x", inner, key)]
    return Query([first], [(e, f"r{n}") for n, e in enumerate(items)])


READS = [(chain_query, 4), (second_match_query, 3), (bound_walk_query, 3), (shortest_query, 1),
         (comprehension_query, 1)]


def random_read(rng, g):
    return rng.choices([f for f, _ in READS], weights=[w for _, w in READS])[0](rng, g)


# --- writes ---------------------------------------------------------------------------------

def binding(rng, g):
    """Clauses that bind `c`, of every kind a read makes."""
    kind = rng.choice(["chain", "second", "bound", "path"])
    if kind == "chain":
        path = chain(rng, g)
        path.nodes[-1] = NodeP("c", path.nodes[-1].labels if path.nodes[-1].var == "c" else ())
        return [Clause([path])]
    if kind == "second":
        first = Clause([PathP([NodeP("a", label_of(rng, 0.3)), NodeP("x")], [step(rng, None)])])
        return [first, Clause([PathP([NodeP("x"), NodeP("c")], [step(rng, rng.choice([(0, 0), (0, 1), None]))])])]
    if kind == "bound":
        return [Clause([PathP([NodeP("a", label_of(rng, 0.3))], []), PathP([NodeP("c", label_of(rng, 0.3))], [])]),
                Clause([PathP([NodeP("a"), NodeP("c")], [step(rng, rng.choice([(1, 1), (1, 2), (2, 2)]))])])]
    return [Clause([PathP([NodeP("a", label_of(rng, 0.3)), NodeP("c")], [step(rng, rng.choice([(0, 1), (1, 2)]))],
                          "p")])]


WRITES = ["SET c.k = 7", "SET c.k = c.k + 1", "REMOVE c.v", "SET c:Z", "REMOVE c:A",
          "MERGE (c)-[:U]->(d:D {name: c.name + '.d'})"]


def apply_write(m, write, targets):
    """The write, on the model, for each distinct node bound to `c`."""
    g = m.g
    for i in targets:
        labels, props = g.nodes[i]
        if write == "SET c.k = 7":
            props["k"] = 7
        elif write == "SET c.k = c.k + 1":
            props["k"] = None if props.get("k") is None else props["k"] + 1
        elif write == "REMOVE c.v":
            props.pop("v", None)
        elif write == "SET c:Z":
            if "Z" not in labels:
                labels.append("Z")
        elif write == "REMOVE c:A":
            if "A" in labels:
                labels.remove("A")
        else:
            name = props["name"] + ".d"
            if not any(t == "U" and s == i and d in g.nodes and "D" in g.nodes[d][0]
                       and g.nodes[d][1].get("name") == name for (t, s, d) in g.edges):
                new = f"new:{name}"
                g.nodes[new] = (["D"], {"name": name})
                g.names[new] = name
                g.edges[("U", i, new)] = {}


def write_query(clauses, write):
    # Each node is written once, whichever number of rows reach it: a write that reads the
    # node's own value, or makes a node, would otherwise depend on the rows' order.
    return " ".join(c.text() for c in clauses) + " WITH DISTINCT c " + write


def stored(client):
    """The whole stored graph as the queries see it: node id -> (labels, properties), and the
    visible relationships with their properties."""
    nodes = ask(client, "MATCH (n) RETURN n._id AS id, labels(n) AS l, properties(n) AS p", {})
    edges = ask(client, "MATCH (a)-[r]->(b) RETURN a._id AS s, type(r) AS t, b._id AS d, properties(r) AS p", {})
    if isinstance(nodes, str) or isinstance(edges, str):
        return None, (nodes if isinstance(nodes, str) else edges)
    return ({r["id"]: (sorted(r["l"]), r["p"]) for r in nodes},
            {(r["t"], r["s"], r["d"]): r["p"] for r in edges})


def model_graph(g):
    nodes = {i: (sorted(l), dict(p)) for i, (l, p) in g.nodes.items()}
    edges = {k: dict(p) for k, p in g.edges.items() if k[1] in g.nodes and k[2] in g.nodes}
    return nodes, edges


def adopt_new_ids(g, nodes):
    """Gives the model's made nodes the ids the store gave them (found by their unique names);
    None when one is missing."""
    by_name = {p.get("name"): i for i, (_, p) in nodes.items() if i not in g.names}
    renamed = {}
    for i in [i for i in g.nodes if i.startswith("new:")]:
        if g.nodes[i][1]["name"] not in by_name:
            return None
        renamed[i] = by_name[g.nodes[i][1]["name"]]
    for old, new in renamed.items():
        g.nodes[new] = g.nodes.pop(old)
        g.names[new] = g.names.pop(old)
    g.edges = {(t, renamed.get(s, s), renamed.get(d, d)): p for (t, s, d), p in g.edges.items()}
    return renamed


# --- comparison and the run of a seed -------------------------------------------------------

def canonical_cell(v):
    if isinstance(v, Unordered):
        return (4, tuple(sorted(canonical(x) for x in v.values)))
    return canonical(v)


def accepts(want, got):
    """Whether the engine's row `got` is the model's row `want`."""
    if list(want) != list(got):
        return False
    for k, w in want.items():
        x = got[k]
        if isinstance(w, Choice):
            if canonical(x) not in [canonical(c) for c in w.values]:
                return False
        elif isinstance(w, Unordered):
            if not isinstance(x, list) or canonical_cell(Unordered(x)) != canonical_cell(w):
                return False
        elif canonical(x) != canonical(w):
            return False
    return True


def same(q, got, want):
    if isinstance(got, str) or len(got) != len(want):
        return False
    if q.order:
        alias = q.order[0]
        return [canonical(r[alias]) for r in got] == [canonical(r[alias]) for r in want]
    return unmatched(got, want) == ([], [])


@dataclass
class Mismatch:
    seed: int
    report: str
    known: bool = False  # the model check has no known fault categories


def show(g, rows):
    if isinstance(rows, str):
        return "  " + rows
    return "\n".join("  " + g.name(repr(r)) for r in rows) or "  (no rows)"


def unmatched(got, want):
    """The rows of each answer that no row of the other takes. Rows are matched by their
    canonical form; only the model's rows holding a Choice are tried one by one."""
    loose = {k for w in want[:1] for k, v in w.items() if isinstance(v, Unordered)}

    def key(row):
        return tuple((k, canonical_cell(Unordered(v) if k in loose and isinstance(v, list) else v))
                     for k, v in row.items())

    chosen = [w for w in want if any(isinstance(v, Choice) for v in w.values())]
    plain = {}
    for w in want:
        if not any(isinstance(v, Choice) for v in w.values()):
            plain.setdefault(key(w), []).append(w)
    extra = []
    for row in got:
        if plain.get(key(row)):
            plain[key(row)].pop()
            continue
        match = next((n for n, w in enumerate(chosen) if accepts(w, row)), None)
        if match is None:
            extra.append(row)
        else:
            chosen.pop(match)
    return extra, [w for rows in plain.values() for w in rows] + chosen


def report(seed, state, executor, query, got, want, g, ordered=False):
    difference = ""
    if not isinstance(got, str) and not ordered:
        extra, missing = unmatched(got, want)
        difference = (f"only in {executor}'s answer:\n{show(g, extra)}\n"
                      f"only in the model's answer:\n{show(g, missing)}\n")
    return (f"seed {seed}, state '{state}', executor {executor}\nquery: {g.name(query)}\n"
            f"{executor}:\n{show(g, got)}\nthe model:\n{show(g, want)}\n{difference}{g.dump()}\n"
            f"re-run: {RERUN.format(seed=seed)}")


def ask(client, query, env):
    """The rows, or the failure's text; an internal failure (which no `except Exception` takes)
    is an answer too, reported with its seed like a wrong one."""
    try:
        return run(client, query, env)
    except BaseException as e:
        if type(e).__name__ != "InternalFailure":
            raise
        return f"InternalFailure: {e}"


def check_reads(client, g, rng, seed, state, queries, found):
    for _ in range(queries):
        q = random_read(rng, g)
        text = q.text()
        want = answer(Model(g), q)
        for name, env in EXECUTORS.items():
            got = ask(client, text, env)
            if not same(q, got, want):
                found.append(Mismatch(seed, report(seed, state, name, text, got, want, g, bool(q.order))))
                break  # one report per query


def check_writes(client, g, rng, seed, state, found):
    """A write through a binding on each executor, the stored graph compared with the model's
    after each. False once they differ: the model then no longer says what the store holds."""
    for name, env in EXECUTORS.items():
        clauses, write = binding(rng, g), rng.choice(WRITES)
        m = Model(g)
        rows = [{}]
        for clause in clauses:
            rows = match_clause(m, rows, clause)
        text = write_query(clauses, write)
        targets = list(dict.fromkeys(r["c"] for r in rows if r["c"] is not None))
        out = ask(client, text, env)
        apply_write(m, write, targets)
        g.steps.append(g.name(text))
        nodes, edges = stored(client)
        if isinstance(out, str) or nodes is None or adopt_new_ids(g, nodes) is None or (nodes, edges) != model_graph(g):
            want_nodes, want_edges = model_graph(g)
            got = out if isinstance(out, str) else edges if nodes is None else [
                {"node": i, "labels": l, "properties": p} for i, (l, p) in sorted(nodes.items())
                if (l, p) != want_nodes.get(i)] + [
                {"relationship": k, "properties": p} for k, p in edges.items() if want_edges.get(k) != p]
            want = [{"node": i, "labels": l, "properties": p} for i, (l, p) in sorted(want_nodes.items())
                    if nodes is None or (l, p) != nodes.get(i)] + [
                {"relationship": k, "properties": p} for k, p in want_edges.items()
                if nodes is None or edges.get(k) != p]
            found.append(Mismatch(seed, report(seed, state, name, text + "  (the stored graph where it differs)",
                                               got, want, g, True)))
            return False
    return True


def check_seed(seed, queries=QUERIES_PER_STATE):
    """Every disagreement with the model the seed finds, in the order met."""
    rng = random.Random(seed)
    g, (first, second) = make_graph(rng)
    found = []
    with tempfile.TemporaryDirectory(prefix="velkor-oracle-", dir=SCRATCH) as root:
        uri = f"file://{root}?ns=oracle{seed}"
        client = velkor.Client(uri)

        def delete():
            if rng.random() < 0.5:
                flush(client, g)
            mutate(client, g, rng)

        def reopen():
            nonlocal client
            client = velkor.Client(uri)
            g.steps.append("reopen")

        states = [("committed", lambda: stage(client, g, first)), ("flushed", lambda: flush(client, g)),
                  ("flushed, then more committed", lambda: stage(client, g, second)),
                  ("flushed, then deleted and overwritten", delete), ("deleted, then flushed", lambda: flush(client, g)),
                  ("reopened", reopen)]
        for state, change in states:
            change()
            check_reads(client, g, rng, seed, state, queries, found)
            if not check_writes(client, g, rng, seed, state, found):
                break
    return found
