"""Argument binding and kind checks of every Client method, with the exact texts."""
import asyncio
import datetime

import pytest

import velkor

from conftest import new_id

ID = "6f9619ff-8b86-d011-b42d-00c04fc964ff"


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("upsert_node", ("L", ID), {}, "Client.upsert_node() missing 1 required positional argument: 'properties'"),
        ("upsert_edge", (), {},
         "Client.upsert_edge() missing 4 required positional arguments: 'edge_type', 'src', 'dst', and 'properties'"),
        ("upsert_edge", ("T", ID), {}, "Client.upsert_edge() missing 2 required positional arguments: 'dst' and 'properties'"),
        ("lookup_node", ("L", ID), {"extra": 1}, "Client.lookup_node() got an unexpected keyword argument 'extra'"),
        ("tombstone_node", ("L", ID), {"label": "M"}, "Client.tombstone_node() got multiple values for argument 'label'"),
        ("scan_label", ("a", "b"), {}, "Client.scan_label() takes 1 positional arguments but 2 were given"),
        ("merge_nodes", ("a", [], 3), {}, "Client.merge_nodes() takes 2 positional arguments but 3 were given"),
        ("scan_label_arrow", (), {"label": "a", "labels": 1},
         "Client.scan_label_arrow() got an unexpected keyword argument 'labels'"),
        ("in_edges", (), {"dst": ID}, "Client.in_edges() missing 1 required positional argument: 'edge_type'"),
        ("tombstone_edge", (), {"edge_type": "T", "src": ID, "dst": ID, "x": 1},
         "Client.tombstone_edge() got an unexpected keyword argument 'x'"),
        # Keyword problems are reported before missing parameters.
        ("upsert_node", (), {"bogus": 1}, "Client.upsert_node() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_binding_errors(client, method, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        getattr(client, method)(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("scan_label", (5,), "argument 'label': 'int' object cannot be converted to 'str'"),
        ("scan_label_arrow", (None,), "argument 'label': 'NoneType' object cannot be converted to 'str'"),
        ("lookup_node", ("L", 7), "argument 'id': 'int' object cannot be converted to 'str'"),
        ("out_edges", (["E"], ID), "argument 'edge_type': 'list' object cannot be converted to 'str'"),
        ("scan_edge_type", (b"E",), "argument 'edge_type': 'bytes' object cannot be converted to 'str'"),
        ("tombstone_node", ("L", 1.5), "argument 'id': 'float' object cannot be converted to 'str'"),
        ("upsert_node", ("L", ID, [1]), "argument 'properties': 'list' object cannot be converted to 'dict'"),
        ("upsert_node", (b"L", ID, {}), "argument 'label': 'bytes' object cannot be converted to 'str'"),
        ("upsert_edge", ("T", ID, None, {}), "argument 'dst': 'NoneType' object cannot be converted to 'str'"),
        ("merge_nodes", ("L", ({"id": ID},)), "argument 'rows': 'tuple' object cannot be converted to 'list'"),
        ("merge_edges", (1, []), "argument 'edge_type': 'int' object cannot be converted to 'str'"),
        ("upsert_node_with_labels", ("AB", ID, {}), "argument 'labels': 'str' object cannot be extracted into a list of str"),
        ("upsert_node_with_labels", (["A", 1], ID, {}), "argument 'labels': 'int' object cannot be converted to 'str'"),
        ("upsert_node_with_labels", ({"A"}, ID, {}), "argument 'labels': 'set' object cannot be converted to 'sequence'"),
        # Kind checks of every argument come before the id is parsed.
        ("upsert_node", ("L", "not-a-uuid", [1]), "argument 'properties': 'list' object cannot be converted to 'dict'"),
        ("upsert_node_with_labels", ("A", "nope", {}), "argument 'labels': 'str' object cannot be extracted into a list of str"),
    ],
)
def test_kind_errors_name_the_argument(client, method, args, message):
    with pytest.raises(TypeError) as e:
        getattr(client, method)(*args)
    assert str(e.value) == message
    assert isinstance(e.value.__cause__, TypeError)


def test_subclasses_of_str_dict_and_list_are_accepted(client):
    class S(str):
        pass

    class D(dict):
        pass

    class L(list):
        pass

    client.upsert_node(S("L"), S(new_id()), D(a=1))
    assert client.merge_nodes(S("L"), L([D(id=new_id())])) == 1
    assert client.upsert_node_with_labels(("A", S("B")), new_id(), {}) is None
    assert client.commit() is not None


def test_no_argument_methods_refuse_arguments(client):
    for name in ("commit", "flush", "cache_stats", "namespace_prefix", "store_repr"):
        with pytest.raises(TypeError):
            getattr(client, name)(1)


def test_string_arguments_without_utf8_form_raise_the_encoding_error(client):
    with pytest.raises(UnicodeEncodeError):
        client.upsert_node("\ud800", new_id(), {})
    with pytest.raises(UnicodeEncodeError):
        client.upsert_node_with_labels(["ok", "\udfff"], new_id(), {})


# Refusals whose message says what is wrong and whose note what to pass instead; a value that
# Cypher refuses as well gets no note, having no remedy to point to.
@pytest.mark.parametrize(
    "call, error, message, remedy",
    [
        (lambda c: c.upsert_node("L", "ada", {}), ValueError,
         "invalid UUID 'ada': invalid length: expected length 32 for simple format, found 3", "str(uuid.uuid4())"),
        (lambda c: c.merge_edges("T", [{"src": ID, "dst": "ada"}]), ValueError,
         "invalid UUID 'ada': invalid length: expected length 32 for simple format, found 3", "str(uuid.uuid4())"),
        (lambda c: c.upsert_node("L", ID, {"tags": ["a", "b"]}), ValueError, "unsupported Python value: list",
         "SET n.key = $value"),
        (lambda c: c.merge_nodes("L", [{"id": ID, "tags": ("a", "b")}]), ValueError,
         "unsupported Python value: tuple", "SET n.key = $value"),
        (lambda c: c.upsert_edge("T", ID, ID, {"on": datetime.date(2024, 1, 2)}), ValueError,
         "unsupported Python value: date", "SET n.key = $value"),
        (lambda c: c.upsert_node("L", ID, {"p": {"k": 1}}), ValueError, "unsupported Python value: dict",
         "SET n.key = $value"),
        (lambda c: c.upsert_node("L", ID, {"p": {1}}), ValueError, "unsupported Python value: set", None),
        (lambda c: c.cypher("RETURN $v AS v", {"v": ("a", "b")}), ValueError,
         "unsupported Python value for Cypher parameter: tuple", "list(value)"),
        (lambda c: c.cypher("RETURN $v AS v", {"v": {"k": [1, (2,)]}}), ValueError,
         "unsupported Python value for Cypher parameter: tuple", "list(value)"),
        (lambda c: asyncio.run(c.acypher("RETURN 1 AS x")), RuntimeError, "no running event loop",
         "asyncio.run(main())"),
    ],
)
def test_refusals_carry_their_remedy_as_a_note(client, call, error, message, remedy):
    with pytest.raises(error) as e:
        call(client)
    assert type(e.value) is error and str(e.value) == message
    if remedy is None:
        assert not hasattr(e.value, "__notes__")
    else:
        [note] = e.value.__notes__
        assert remedy in note


@pytest.mark.parametrize(
    "cache_bytes, error, message",
    [
        (1.5, TypeError, "argument 'cache_bytes': 'float' object cannot be interpreted as an integer"),
        ("1", TypeError, "argument 'cache_bytes': 'str' object cannot be interpreted as an integer"),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
    ],
)
def test_constructor_cache_bytes_refusals(cache_bytes, error, message):
    with pytest.raises(error) as e:
        velkor.Client("memory://cb", cache_bytes)
    if message:
        assert str(e.value) == message
    else:
        assert type(e.value) is OverflowError


@pytest.mark.parametrize("cache_bytes", [None, 0, 1, True, 2**64 - 1])
def test_constructor_cache_bytes_accepted(cache_bytes):
    velkor.Client("memory://cb", cache_bytes=cache_bytes)


def test_constructor_binding():
    with pytest.raises(TypeError, match=r"^Client.__new__\(\) missing 1 required positional argument: 'uri'$"):
        velkor.Client()
    with pytest.raises(TypeError, match=r"^Client.__new__\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        velkor.Client("memory://x", None, 3)
    with pytest.raises(TypeError, match=r"^argument 'uri': 'int' object cannot be converted to 'str'$"):
        velkor.Client(1)
    velkor.Client(uri="memory://kw", cache_bytes=None)


def test_calls_after_errors_proceed(client):
    for _ in range(3):
        with pytest.raises(ValueError):
            client.upsert_node("L", "bad", {})
        with pytest.raises(TypeError):
            client.upsert_node("L")
    client.upsert_node("L", new_id(), {})
    assert client.commit() == 1
