"""Python values to stored values and back, UUID texts, and conversion refusals."""
import datetime
import decimal
import fractions
import subprocess
import sys

import numpy as np
import pytest

from velkor import _testing

from conftest import new_id

UPPER = "6F9619FF-8B86-D011-B42D-00C04FC964FF"
LOWER = UPPER.lower()


@pytest.mark.parametrize(
    "text",
    [UPPER, LOWER, LOWER.replace("-", ""), "{" + UPPER + "}", "urn:uuid:" + LOWER, "urn:uuid:" + UPPER],
)
def test_uuid_forms_accepted(client, text):
    client.upsert_node("L", text, {})


@pytest.mark.parametrize(
    "text, diagnostic",
    [
        ("not-a-uuid", "invalid character: found `n` at 1"),
        ("0" * 31, "invalid length: expected length 32 for simple format, found 31"),
        ("0" * 33, "invalid length: expected length 32 for simple format, found 33"),
        ("", "invalid length: expected length 32 for simple format, found 0"),
        ("1-2", "invalid group count: expected 5, found 2"),
        ("{" + "0" * 32 + "}", "invalid group count: expected 5, found 1"),
        ("6F9619FF8-B86-D011-B42D-00C04FC964FF", "invalid group length in group 0: expected 8, found 9"),
        ("6F9619FF-8B86-D011-B42D-00C04FC964F", "invalid group length in group 4: expected 12, found 11"),
        ("{6F9619FF-8B86-D011-B42D-00C04FC964F}", "invalid group length in group 4: expected 12, found 13"),
        (" " + LOWER, "invalid character: found ` ` at 1"),
        ("URN:UUID:" + LOWER, "invalid character: found `U` at 1"),
        ("urn:uuid:" + LOWER[:-1] + "g", "invalid character: found `g` at 45"),
        ("6f9619ff_8b86", "invalid character: found `_` at 9"),
        ("ab\u00e9", "invalid character: found `\u00e9` at 3"),
    ],
)
def test_uuid_refusals(client, text, diagnostic):
    with pytest.raises(ValueError) as e:
        client.upsert_node("L", text, {})
    assert str(e.value) == f"invalid UUID '{text}': {diagnostic}"


class Evil:
    """Converts to nothing: every conversion method raises."""

    def __index__(self):
        raise RuntimeError("no index")

    def __float__(self):
        raise RuntimeError("no float")


@pytest.mark.parametrize(
    "value, type_name",
    [
        ({}, "dict"),
        (datetime.datetime(2020, 1, 1), "datetime"),
        (datetime.date(2020, 1, 1), "date"),
        ([1, "a"], "list"),
        ([1, None], "list"),
        ({1.0}, "set"),
        (object(), "object"),
        (2**1100, "int"),
        ((x for x in [1.0]), "generator"),
        (Evil(), "Evil"),
        ("\ud800", "str"),
    ],
)
def test_unsupported_property_values(client, value, type_name):
    with pytest.raises(ValueError) as e:
        client.upsert_node("L", new_id(), {"p": value})
    assert str(e.value) == f"unsupported Python value: {type_name}"


def test_self_containing_and_deep_values_are_refused_without_crashing(client):
    loop = []
    loop.append(loop)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    cyclic = {}
    cyclic["me"] = cyclic
    for value, name in ((loop, "list"), (deep, "list"), (cyclic, "dict")):
        with pytest.raises(ValueError, match=f"^unsupported Python value: {name}$"):
            client.upsert_node("L", new_id(), {"p": value})
        with pytest.raises(ValueError, match=f"^unsupported Python value: {name}$"):
            client.merge_nodes("L", [{"id": new_id(), "p": value}])


def test_property_key_must_be_str(client):
    with pytest.raises(TypeError) as e:
        client.upsert_node("L", new_id(), {1: "x"})
    assert str(e.value) == "'int' object cannot be converted to 'str'"


def test_dict_changing_during_conversion_is_an_internal_failure(client):
    props = {}

    class Grows:
        def __index__(self):
            props["added"] = 1
            return 1

    props["a"] = Grows()
    props["b"] = 2
    with pytest.raises(BaseException) as e:
        try:
            client.upsert_node("L", new_id(), props)
        except Exception:  # the internal failure is not an Exception
            pytest.fail("caught by except Exception")
    assert str(e.value) == "dictionary changed size during iteration"
    assert type(e.value).__bases__ == (BaseException,)
    client.upsert_node("L", new_id(), {})  # the client stays usable


def test_stored_values_back_to_python():
    cases = [
        ('{"$datetime":0}', datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)),
        ('{"$datetime":-1}', datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc)),
        ('{"$datetime":253402300799999999}',
         datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc)),
        ('{"$datetime":-62135596800000000}', datetime.datetime(1, 1, 1, tzinfo=datetime.timezone.utc)),
        ('{"$date":-1}', datetime.date(1969, 12, 31)),
        ('{"$date":0}', datetime.date(1970, 1, 1)),
        ('{"$date":-719162}', datetime.date(1, 1, 1)),
        ('{"$date":2932896}', datetime.date(9999, 12, 31)),
        ("[0.5,0.1]", [0.5, 0.10000000149011612]),
        ("[]", []),
        ('{"$bytes":[97,0]}', b"a\x00"),
        ('{"$list":[{"$map":{"b":1,"a":{"$list":[{"$map":{}}]}}}]}', [{"a": [{}], "b": 1}]),
        ("{}", None),
        ("true", True),
        ("-7", -7),
        ("1.5", 1.5),
        ('"h\\u00e9"', "h\u00e9"),
    ]
    for text, expected in cases:
        got = _testing.property_to_py(text)
        assert got == expected and type(got) is type(expected), text
    utc = _testing.property_to_py('{"$datetime":0}')
    assert utc.tzinfo is datetime.timezone.utc
    assert utc.isoformat() == "1970-01-01T00:00:00+00:00"
    nested = _testing.property_to_py('{"$map":{"b":1,"a":2,"B":3}}')
    assert list(nested) == ["B", "a", "b"]


@pytest.mark.parametrize(
    "text",
    [
        '{"$datetime":-9223372036854775808}',
        '{"$datetime":9223372036854775807}',
        '{"$datetime":253402300800000000}',  # 10000-01-01
        '{"$datetime":-62135596800000001}',  # just before year 1
        '{"$date":2147483647}',
        '{"$date":-2147483648}',
        '{"$date":-719163}',
        '{"$date":2932897}',
    ],
)
def test_dates_outside_python_range_raise(text):
    with pytest.raises(OverflowError, match="outside the years 1 to 9999"):
        _testing.property_to_py(text)


def test_deep_stored_nesting_counts_against_the_recursion_limit(tmp_path):
    # A stored list nested 40 deep read with a recursion limit the nesting exceeds.
    nested = "[]"
    for _ in range(40):
        nested = '{"$list":[' + nested + "]}"
    script = (
        "import sys\n"
        "from velkor import _testing\n"
        f"v = _testing.property_to_py({nested!r})\n"
        "sys.setrecursionlimit(30)\n"
        "try:\n"
        f"    _testing.property_to_py({nested!r})\n"
        "except RecursionError as e:\n"
        "    print('RecursionError')\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "RecursionError"


def _env():
    import os

    return dict(os.environ)


# Round trips through staging and reading back; numpy and the other number types included.
ROUND_TRIPS = [
    (True, True),
    (False, False),
    (1, 1),
    (-1, -1),
    (1.0, 1.0),
    (-1.0, -1.0),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (2**63, 9223372036854775808.0),
    ("", ""),
    ("h\u00e9llo", "h\u00e9llo"),
    (b"", b""),
    (b"\x00\xff", b"\x00\xff"),
    (bytearray(b"ab"), [97.0, 98.0]),
    ([1, 2.5], [1.0, 2.5]),
    ((1, 2.5), [1.0, 2.5]),
    ([], []),
    (range(3), [0.0, 1.0, 2.0]),
    ([0.1], [0.10000000149011612]),
    (None, None),
    (decimal.Decimal("2.5"), 2.5),
    (fractions.Fraction(1, 4), 0.25),
    (np.int64(-5), -5),
    (np.int32(7), 7),
    (np.uint64(2**64 - 1), float(2**64 - 1)),
    (np.float32(0.5), 0.5),
    (np.float64(1.25), 1.25),
    (np.bool_(True), True),
    (np.bool_(False), False),
    (np.array([1.0, 2.0], dtype=np.float32), [1.0, 2.0]),
]


def test_property_round_trips(client):
    nid = new_id()
    props = {f"p{i:02}": value for i, (value, _) in enumerate(ROUND_TRIPS)}
    client.upsert_node("L", nid, props)
    client.commit()
    got = client.lookup_node("L", nid)["properties"]
    for i, (value, expected) in enumerate(ROUND_TRIPS):
        v = got[f"p{i:02}"]
        assert v == expected and type(v) is type(expected), (value, v)


def test_staging_failure_is_a_storage_error_and_uses_up_its_lsn(client):
    # Vectors round to f32: 1e300 becomes infinity, which no reader could read back.
    with pytest.raises(RuntimeError) as e:
        client.upsert_node("L", new_id(), {"v": [1e300]})
    assert str(e.value).startswith("velkor storage error: json error: ")
    with pytest.raises(RuntimeError):
        client.merge_edges("E", [{"src": new_id(), "dst": new_id()}, {"src": new_id(), "dst": new_id(), "v": [float("nan")]}])
    assert client.commit() == 2  # LSN 1 was taken by the refused node; the first edge row stays staged


class SameText(str):
    """A str subclass equal to nothing else: two keys of one dict with the same text."""

    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return id(self)


def _outcome(properties, direct):
    try:
        return ("record", _testing.edge_record(properties, direct))
    except BaseException as e:  # the internal failure is not an Exception
        return (type(e).__name__, str(e))


# Rows whose properties the bulk merges write straight to record text; each must give the record
# (or the refusal) that converting to a PropertyMap first gives.
DIRECT_ROWS = [
    {},
    {"n": None, "t": True, "f": False},
    {"i": 0, "min": -(2**63), "max": 2**63 - 1, "neg": -1},
    {"over": 2**63, "under": -(2**63) - 1, "huge": 2**1000},  # past i64: floats, as converted
    {"x": 1.5, "negzero": -0.0, "nan": float("nan"), "inf": float("inf"), "ninf": -float("inf")},
    {"tiny": 5e-324, "big": 1.7976931348623157e308, "third": 1 / 3, "e": 1e21, "int_float": 3.0},
    {"s": "", "esc": 'a"b\\c\n\t\r\b\f\x00\x1f\x7f', "slash": "/", "uni": "né 漢字 🎉 \u2028"},
    {"bytes": b"\x00\xff ab", "vec": [1.0, -2.5, 0.1], "tuple": (3.0,), "empty_vec": []},
    {"b": 1, "a": 2, "é": 3, "Z": 4, "": 5, "aa": 6, "a\x00": 7},  # byte order of names
    {"np_int": np.int64(-7), "np_float": np.float32(0.1), "np_bool": np.bool_(True), "true_int": np.int8(1)},
    {"dec": decimal.Decimal("2.5"), "frac": fractions.Fraction(1, 3), "subclass": type("S", (str,), {})("x")},
    {"vec_nan": [1.0, float("nan")], "a_vec_inf": [float("inf")]},  # refused: first by name
    {"ok": 1, "z_vec_inf": [float("-inf")]},
    {"p": datetime.date(2020, 1, 1)},
    {"p": {"nested": 1}},
    {"p": [1, "a"]},
    {"p": "\ud800"},
    {"p": Evil()},
    {1: "x"},
    {SameText("k"): 1, SameText("k"): [float("nan")]},  # the last of a repeated name counts
    {SameText("k"): [float("nan")], SameText("k"): 2},
]


@pytest.mark.parametrize("properties", DIRECT_ROWS, ids=range(len(DIRECT_ROWS)))
def test_rows_written_straight_to_record_text_match_the_property_map_record(properties):
    assert _outcome(properties, True) == _outcome(properties, False)


def test_direct_record_text_is_the_stored_form():
    record = _testing.edge_record(
        {"s": 'q"\n', "i": -(2**63), "f": -0.0, "nan": float("nan"), "v": [0.5], "b": b"\x01", "n": None}, True
    )
    assert record == (
        '{"properties":{"b":{"$bytes":[1]},"f":-0.0,"i":-9223372036854775808,"n":null,"nan":null,'
        '"s":"q\\"\\n","v":[0.5]},"schema_version":0}'
    )
