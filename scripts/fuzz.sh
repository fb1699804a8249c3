#!/usr/bin/env bash
# Runs every fuzz target of an AFL++ build for a bounded time; fails when any target crashed.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
status=0
while read -r exe corpus; do
  [ -n "$exe" ] || continue
  out="$build/fuzz-out/$exe"
  rm -rf "$out"
  echo "== fuzzing $exe for ${seconds}s"
  afl-fuzz -V "$seconds" -i "$corpus" -o "$out" -- "$build/$exe" @@ >"$build/$exe.afl.log" 2>&1 || true
  crashes=$(find "$out" -path '*crashes/id:*' 2>/dev/null | wc -l)
  execs=$(grep -h '^execs_done' "$out"/default/fuzzer_stats 2>/dev/null | awk '{print $3}')
  echo "   executions: ${execs:-?}, crashes: $crashes"
  [ "$crashes" -eq 0 ] || status=1
done < "$build/fuzz_targets.txt"
exit $status
