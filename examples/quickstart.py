"""A first look at velkor: run with `make run`."""

import velkor

print(f"velkor {velkor.__version__}")
