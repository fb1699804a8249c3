#!/usr/bin/env bash
# Lists the GoogleTest cases that skipped themselves in the last ctest run, with their reasons:
# ctest counts such a binary as passed and shows none of its output.
set -euo pipefail
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /^\[ RUN      \] / { reason = ""; want = 0; next }
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
    printf "SKIPPED %s: %s\n", $4, reason == "" ? "(no reason given)" : reason
    n++; want = 0; next
  }
  /: Skipped$/ { want = 1; next }
  /^\[/ { want = 0 }
  want && NF { reason = reason == "" ? $0 : reason " " $0 }
  END { if (n) printf "%d C++ test case(s) skipped\n", n }
' "$log"
