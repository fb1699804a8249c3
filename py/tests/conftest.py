import itertools
import os
import uuid

import pytest

import velkor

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
