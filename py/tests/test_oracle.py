"""Every executor's answers, in every storage state, equal those of a model of the graph worked
out by brute force in plain Python, and writes through every kind of binding leave the stored
graph the model holds (oracle.py says how the graphs, queries and answers are made). A failure
shows the seed, the query, the executor, the state, both answers, the graph and the command that
re-runs the seed; `scripts/differential.py --oracle` runs more seeds."""
import pytest

from oracle import check_seed

SEEDS = 50


@pytest.mark.parametrize("seed", range(SEEDS))
def test_executors_agree_with_the_model(seed):
    found = check_seed(seed)
    if found:
        more = f"\n\n... and {len(found) - 1} more disagreements of this seed" if len(found) > 1 else ""
        pytest.fail(found[0].report + more, pytrace=False)
