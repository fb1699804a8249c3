"""Every executor's answer to random read queries over random graphs, in every storage state,
equals the row path's answer to the query's twin (differential.py says how the graphs, the
queries and the twins are made). A failure shows the seed, the graph, the query, both answers
and the command that re-runs the seed; scripts/differential.py runs more seeds."""
import pytest

from differential import check_seed

SEEDS = 100
LARGE_SEEDS = 3  # graphs of a thousand nodes and more, for the walks that reach as many


def check(seed, large):
    found = check_seed(seed, large=large)
    for m in found:
        if m.known:
            print(m.report, end="\n\n")
    failures = [m for m in found if not m.known]
    if failures:
        more = f"\n\n... and {len(failures) - 1} more disagreements of this seed" if len(failures) > 1 else ""
        pytest.fail(failures[0].report + more, pytrace=False)


@pytest.mark.parametrize("seed", range(SEEDS))
def test_executors_agree_with_the_row_path(seed):
    check(seed, large=False)


@pytest.mark.parametrize("seed", range(LARGE_SEEDS))
def test_executors_agree_with_the_row_path_on_large_graphs(seed):
    check(seed, large=True)
