"""Client.scan_label_arrow: the pyarrow call protocol (against a stand-in module), the import
failure, and real pyarrow tables wherever pyarrow is installed."""
import datetime
import importlib.util
import sys
import types

import pytest

import velkor

from conftest import client_with_lost_tables, new_id


HAS_PYARROW = importlib.util.find_spec("pyarrow") is not None
A, B = sorted(new_id() for _ in range(2))
PREFIX = (
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `velkor` "
    "\u2014 if you are seeing this, your environment is broken. Original error: "
)


class StandIn(types.ModuleType):
    """Records what the binding hands to pyarrow."""

    def __init__(self):
        super().__init__("pyarrow")
        self.arrays = []
        module = self

        class Table:
            @staticmethod
            def from_arrays(arrays, names):
                return {"arrays": arrays, "names": names}

        self.Table = Table

        def array(values):
            module.arrays.append(values)
            return ("array", values)

        self.array = array


@pytest.fixture
def stand_in(monkeypatch):
    fake = StandIn()
    monkeypatch.setitem(sys.modules, "pyarrow", fake)
    return fake


def test_call_protocol_and_columns(client, stand_in):
    client.upsert_node("Person", A, {"age": 36, "name": "Ada"})
    client.upsert_node_with_labels(["Person", "Admin"], B, {"name": "Bo", "email": "b@x", "v": [0.5],
                                                             "id": "shadow"})
    lsn = client.commit()
    table = client.scan_label_arrow("Person")
    assert table["names"] == ["id", "label", "labels", "lsn", "schema_version", "age", "email", "id", "name", "v"]
    columns = dict(zip(range(10), [a[1] for a in table["arrays"]]))
    assert all(a[0] == "array" for a in table["arrays"])
    assert columns[0] == [A, B]
    assert columns[1] == ["Person", "Admin"]
    assert columns[2] == [["Person"], ["Admin", "Person"]]
    assert columns[3] == [lsn - 1, lsn]
    assert columns[4] == [0, 0]
    assert columns[5] == [36, None]
    assert columns[6] == [None, "b@x"]
    assert columns[7] == [None, "shadow"]
    assert columns[8] == ["Ada", "Bo"]
    assert columns[9] == [None, [0.5]]
    assert all(type(a) is list for a in stand_in.arrays)


def test_empty_label_and_staged_writes(client, stand_in):
    client.upsert_node("P", A, {"x": 1})  # staged, not committed
    table = client.scan_label_arrow("P")
    assert table["names"] == ["id", "label", "labels", "lsn", "schema_version"]
    assert [a[1] for a in table["arrays"]] == [[], [], [], [], []]


def test_pyarrow_errors_pass_through(client, monkeypatch):
    fake = StandIn()

    def array(values):
        raise ArithmeticError("mixed kinds")

    fake.array = array
    monkeypatch.setitem(sys.modules, "pyarrow", fake)
    client.upsert_node("P", A, {})
    client.commit()
    with pytest.raises(ArithmeticError, match="mixed kinds"):
        client.scan_label_arrow("P")


def test_import_failure_text(client, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError) as e:
        client.scan_label_arrow("P")
    assert str(e.value) == PREFIX + "ModuleNotFoundError: import of pyarrow halted; None in sys.modules"


@pytest.mark.skipif(HAS_PYARROW, reason="pyarrow is installed")
def test_import_failure_without_pyarrow(client):
    with pytest.raises(ImportError) as e:
        client.scan_label_arrow("P")
    assert str(e.value) == PREFIX + "ModuleNotFoundError: No module named 'pyarrow'"


def test_storage_failure_is_reported_before_the_import(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    c = client_with_lost_tables(tmp_path, A)
    with pytest.raises(RuntimeError, match="^velkor storage error: "):
        c.scan_label_arrow("P")


@pytest.mark.skipif(not HAS_PYARROW, reason="pyarrow is not installed")
def test_real_pyarrow_table(client):
    import pyarrow as pa

    client.upsert_node("Person", A, {"age": 36, "name": "Ada", "when": None})
    client.upsert_node_with_labels(["Person", "Admin"], B, {"name": "Bo", "email": "b@x", "v": [0.5]})
    client.commit()
    table = client.scan_label_arrow("Person")
    assert isinstance(table, pa.Table)
    assert table.column_names == ["id", "label", "labels", "lsn", "schema_version", "age", "email", "name", "v",
                                  "when"]
    assert table.column("label").to_pylist() == ["Person", "Admin"]
    assert table.column("labels").to_pylist() == [["Person"], ["Admin", "Person"]]
    assert table.column("age").to_pylist() == [36, None]
    assert table.column("v").to_pylist() == [None, [0.5]]
    client.upsert_node("Mixed", A, {"x": 1})
    client.upsert_node("Mixed", B, {"x": "one"})
    client.commit()
    with pytest.raises(pa.ArrowException):
        client.scan_label_arrow("Mixed")
    assert client.scan_label_arrow("None").num_rows == 0


def test_datetimes_reach_pyarrow_as_utc(file_uri, stand_in):
    from velkor import _testing

    _testing.commit_node(file_uri, "T", A, '{"t":{"$datetime":0}}')
    table = velkor.Client(file_uri).scan_label_arrow("T")
    [when] = table["arrays"][5][1]
    assert when == datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
