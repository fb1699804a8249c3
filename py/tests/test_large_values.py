"""A large property value must not be carried into every later manifest."""
import pytest

import velkor

from conftest import new_id


def _newest_body(root):
    bodies = sorted((root / "big" / "manifest").glob("v*.json"))
    return bodies[-1].stat().st_size


# Text, and bytes made only of 0xFF (whose statistics have no short upper bound).
@pytest.mark.parametrize("value", ["x" * (50 << 20), b"\xff" * (50 << 20)], ids=["text", "bytes"])
def test_commit_after_a_large_value_writes_a_small_manifest(tmp_path, value):
    c = velkor.Client(f"file://{tmp_path}?ns=big")
    c.upsert_node("P", new_id(), {"x": "small"})
    c.commit()
    before = _newest_body(tmp_path)
    big = new_id()
    c.upsert_node("P", big, {"x": value})
    c.commit()
    c.flush()
    c.upsert_node("P", new_id(), {"x": "small"})
    c.commit()
    after = _newest_body(tmp_path)
    # Same order of size: the table's descriptor and statistics, not the value.
    assert after < before + 64 * 1024, (before, after)
    if isinstance(value, str):
        # The table still answers for the value its statistics only bound.
        assert velkor.Client(f"file://{tmp_path}?ns=big").cypher(
            "MATCH (n:P) WHERE n.x = $v RETURN count(n) AS c", {"v": value}
        ).first()["c"] == 1
