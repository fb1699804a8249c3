import itertools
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

