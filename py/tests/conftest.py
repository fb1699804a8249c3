import itertools
import os
import uuid

import pytest

import velkor
from bounded import EXECUTORS

_names = itertools.count()


def new_id():
    return str(uuid.uuid4())


@pytest.fixture(params=["memory", "file"])
def uri(request, tmp_path):
    """A fresh namespace on each kind of local store."""
    ns = f"t{next(_names)}"
    if request.param == "memory":
        return f"memory://{ns}"
    return f"file://{tmp_path}?ns={ns}"


@pytest.fixture
def file_uri(tmp_path):
    return f"file://{tmp_path}?ns=t{next(_names)}"


@pytest.fixture(params=list(EXECUTORS))
def executor(request, monkeypatch):
    """Each executor in turn, chosen by its switches (read at every run)."""
    for name in ("VELKOR_FACTORIZE", "VELKOR_WCOJ"):
        monkeypatch.delenv(name, raising=False)
    for name, value in EXECUTORS[request.param].items():
        monkeypatch.setenv(name, value)
    return request.param


@pytest.fixture
def client(uri):
    return velkor.Client(uri)



def client_with_lost_tables(tmp_path, node_id):
    """A client on a namespace whose one flushed node (label P) has lost its table files."""
    uri = f"file://{tmp_path}?ns=broken"
    c = velkor.Client(uri)
    c.upsert_node("P", node_id, {})
    c.commit()
    c.flush()
    for root, _, files in os.walk(tmp_path / "broken" / "sst"):
        for f in files:
            os.remove(os.path.join(root, f))
    return velkor.Client(uri)


def needs_query_writes(client):
    """Skips where this build refuses write queries."""
    try:
        client.cypher("CREATE (:Probe)")
    except RuntimeError as e:
        if "write" in str(e):
            pytest.skip(f"write queries not available: {e}")
        raise
    client.cypher("MATCH (n:Probe) DETACH DELETE n")
