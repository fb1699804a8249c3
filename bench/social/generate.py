"""Deterministic social network in the shape of the LDBC social-network benchmark.

Persons (names, gender, birthday, city, creation time), KNOWS between persons (with a creation
time, a heavy-tailed degree distribution), forums with members, posts in forums with tags,
comments replying to posts or to other comments, and HAS_CREATOR for every message. The same
seed and scale always give the same files.

Every entity carries an integer `num`, unique within its label; velkor ids are derived from
(label, num), so both engines hold the same graph. Output: one CSV per label and per edge
(label pair), each with a header row, plus `meta.json` (counts and the query parameters).

Scale 1 has 10,000 persons; every count grows linearly with the scale.
"""
import argparse
import csv
import datetime
import json
import os
import random
import uuid

LABEL_CODE = {"Person": 1, "Forum": 2, "Post": 3, "Comment": 4, "Tag": 5}

FIRST = ["Alice", "Bruno", "Chen", "Dana", "Emil", "Fatima", "Goran", "Hana", "Ivan", "Jun",
         "Kofi", "Lena", "Mateo", "Nadia", "Omar", "Priya", "Quinn", "Rosa", "Sven", "Tara",
         "Umar", "Vera", "Wei", "Ximena", "Yusuf", "Zoe"]
LAST = ["Smith", "Garcia", "Müller", "Kowalski", "Tanaka", "Okafor", "Rossi", "Novak", "Silva",
        "Dubois", "Nguyen", "Ivanova", "Larsen", "Kim", "Haddad", "Singh", "O'Brien", "Costa",
        "Fischer", "Yilmaz", "Andersen", "Moreau", "Lopez", "Sato", "Mendes", "Berg", "Horvat",
        "Chowdhury", "Wright", "Petrov"]
CITIES = [f"City{i:03d}" for i in range(200)]
LANGS = ["en", "de", "es", "fr", "zh", "pt", "ru"]
WORDS = ["graph", "query", "node", "edge", "path", "table", "index", "store", "cache", "join",
         "scan", "merge", "flush", "batch", "commit", "value", "label", "vault", "note", "link"]

EPOCH = datetime.datetime(2010, 1, 1, tzinfo=datetime.timezone.utc)


def node_uuid(label, num):
    """The velkor id of (label, num): a fixed, readable mapping both loaders share. It is the text
    of uuid.UUID(int=(LABEL_CODE[label] << 64) | num), built directly because the load asks for it
    once per node and twice per edge."""
    return f"{UUID_PREFIX[label]}{num >> 48:04x}-{num & 0xFFFF_FFFF_FFFF:012x}"


UUID_PREFIX = {label: str(uuid.UUID(int=code << 64))[:19] for label, code in LABEL_CODE.items()}


def ts(rng, lo_days=0, hi_days=3650):
    t = EPOCH + datetime.timedelta(seconds=rng.randrange(lo_days * 86400, hi_days * 86400))
    return t.strftime("%Y-%m-%d %H:%M:%S")


def heavy_tail(rng, n, alpha=1.6):
    """An index in [0, n) with a power-law bias towards small indexes."""
    return min(n - 1, int(n * (rng.random() ** alpha)))


def text(rng, k):
    return " ".join(rng.choice(WORDS) for _ in range(k))


def write(outdir, name, header, rows):
    with open(os.path.join(outdir, name + ".csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(header)
        w.writerows(rows)
    return len(rows)


def shape_params(scale):
    """The whole-graph shapes' parameters (shapes.py): filters that keep most, but not all, of the
    graph. They depend on the scale alone, so data kept from before they existed still gets them."""
    return {
        "min_num": 500 * scale,             # sources with a num from here on (S1)
        "date": "2015-01-01 00:00:00",      # relationships created before this (S2)
        "max_num": 5_000 * scale,           # nodes with a num below this (S3)
    }


def generate(scale, seed, outdir):
    rng = random.Random(seed)
    os.makedirs(outdir, exist_ok=True)
    n_person = 10_000 * scale
    n_forum = 1_000 * scale
    n_post = 50_000 * scale
    n_comment = 100_000 * scale
    n_tag = 1_000
    counts = {}

    persons = []
    for i in range(1, n_person + 1):
        bday = datetime.date(1950, 1, 1) + datetime.timedelta(days=rng.randrange(0, 20000))
        persons.append([i, rng.choice(FIRST), rng.choice(LAST), rng.choice(["male", "female"]),
                        bday.isoformat(), ts(rng), rng.choice(CITIES)])
    counts["Person"] = write(outdir, "Person",
                             ["num", "firstName", "lastName", "gender", "birthday", "creationDate", "city"],
                             persons)

    # KNOWS: each person asks for friends; partners are drawn with a heavy tail, so a few
    # persons collect very many. Pairs are kept once, oriented from the smaller num.
    knows = set()
    for i in range(1, n_person + 1):
        for _ in range(5 + heavy_tail(rng, 10)):
            j = 1 + heavy_tail(rng, n_person, 2.2)
            if j != i:
                knows.add((min(i, j), max(i, j)))
    knows = sorted(knows)
    counts["KNOWS"] = write(outdir, "KNOWS_Person_Person", ["from", "to", "creationDate"],
                            [[a, b, ts(rng)] for a, b in knows])

    counts["Tag"] = write(outdir, "Tag", ["num", "name"], [[i, f"tag{i:04d}"] for i in range(1, n_tag + 1)])
    counts["Forum"] = write(outdir, "Forum", ["num", "title", "creationDate"],
                            [[i, "forum " + text(rng, 2), ts(rng)] for i in range(1, n_forum + 1)])
    members = set()
    for f in range(1, n_forum + 1):
        for _ in range(10 + heavy_tail(rng, 30)):
            members.add((f, 1 + heavy_tail(rng, n_person, 1.3)))
    counts["HAS_MEMBER"] = write(outdir, "HAS_MEMBER_Forum_Person", ["from", "to", "joinDate"],
                                 [[f, p, ts(rng)] for f, p in sorted(members)])

    posts, post_creator, post_forum, post_tags = [], [], [], set()
    for i in range(1, n_post + 1):
        k = 3 + rng.randrange(20)
        posts.append([i, text(rng, k), k, ts(rng), rng.choice(LANGS)])
        post_creator.append([i, 1 + heavy_tail(rng, n_person, 1.8)])
        post_forum.append([1 + heavy_tail(rng, n_forum, 1.5), i])
        for _ in range(1 + rng.randrange(3)):
            post_tags.add((i, 1 + heavy_tail(rng, n_tag, 2.0)))
    counts["Post"] = write(outdir, "Post", ["num", "content", "length", "creationDate", "language"], posts)
    counts["HAS_CREATOR_Post"] = write(outdir, "HAS_CREATOR_Post_Person", ["from", "to"], post_creator)
    counts["CONTAINER_OF"] = write(outdir, "CONTAINER_OF_Forum_Post", ["from", "to"], post_forum)
    counts["HAS_TAG"] = write(outdir, "HAS_TAG_Post_Tag", ["from", "to"], sorted(post_tags))

    comments, comment_creator, reply_post, reply_comment = [], [], [], []
    for i in range(1, n_comment + 1):
        k = 1 + rng.randrange(12)
        comments.append([i, text(rng, k), k, ts(rng)])
        comment_creator.append([i, 1 + heavy_tail(rng, n_person, 1.8)])
        if i == 1 or rng.random() < 0.6:
            reply_post.append([i, 1 + heavy_tail(rng, n_post, 1.5)])
        else:
            reply_comment.append([i, 1 + rng.randrange(i - 1)])
    counts["Comment"] = write(outdir, "Comment", ["num", "content", "length", "creationDate"], comments)
    counts["HAS_CREATOR_Comment"] = write(outdir, "HAS_CREATOR_Comment_Person", ["from", "to"], comment_creator)
    counts["REPLY_OF_Post"] = write(outdir, "REPLY_OF_Comment_Post", ["from", "to"], reply_post)
    counts["REPLY_OF_Comment"] = write(outdir, "REPLY_OF_Comment_Comment", ["from", "to"], reply_comment)

    # Query parameters, chosen from the data so every query has something to find.
    degree = {}
    for a, b in knows:
        degree[a] = degree.get(a, 0) + 1
        degree[b] = degree.get(b, 0) + 1
    by_degree = sorted(degree, key=lambda p: (-degree[p], p))
    replied = {}
    for _, p in reply_post:
        replied[p] = replied.get(p, 0) + 1
    person = by_degree[len(by_degree) // 10]   # a well-connected person, not the top hub
    friend_cities = {}
    for a, b in knows:
        if person in (a, b):
            c = persons[(b if a == person else a) - 1][6]
            friend_cities[c] = friend_cities.get(c, 0) + 1
    params = {
        "person": person,
        "person2": by_degree[len(by_degree) // 2],   # an ordinary person
        "firstName": FIRST[0],
        "city": max(sorted(friend_cities), key=lambda c: friend_cities[c]),
        "post": max(replied, key=lambda p: (replied[p], -p)),
        **shape_params(scale),
    }
    meta = {"scale": scale, "seed": seed, "counts": counts, "params": params}
    with open(os.path.join(outdir, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    return meta


# The files and how they map onto the graph: (csv name, label) and (csv name, type, from, to).
NODE_FILES = [("Person", "Person"), ("Forum", "Forum"), ("Post", "Post"), ("Comment", "Comment"), ("Tag", "Tag")]
EDGE_FILES = [
    ("KNOWS_Person_Person", "KNOWS", "Person", "Person"),
    ("HAS_MEMBER_Forum_Person", "HAS_MEMBER", "Forum", "Person"),
    ("HAS_CREATOR_Post_Person", "HAS_CREATOR", "Post", "Person"),
    ("HAS_CREATOR_Comment_Person", "HAS_CREATOR", "Comment", "Person"),
    ("CONTAINER_OF_Forum_Post", "CONTAINER_OF", "Forum", "Post"),
    ("HAS_TAG_Post_Tag", "HAS_TAG", "Post", "Tag"),
    ("REPLY_OF_Comment_Post", "REPLY_OF", "Comment", "Post"),
    ("REPLY_OF_Comment_Comment", "REPLY_OF", "Comment", "Comment"),
]

if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    print(json.dumps(generate(a.scale, a.seed, a.out)["counts"]))
