#!/usr/bin/env bash
# Runs every fuzz target of an AFL++ build for a bounded time; fails when any target crashed.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
status=0
while read -r path corpus; do
  [ -n "$path" ] || continue
  exe=$(basename "$path")
  out="$build/fuzz-out/$exe"
  rm -rf "$out"
  mkdir -p "$(dirname "$out")"
  echo "== fuzzing $exe for ${seconds}s"
  afl-fuzz -V "$seconds" -i "$corpus" -o "$out" -- "$path" @@ >"$build/$exe.afl.log" 2>&1 || true
  crashes=$(find "$out" -path '*crashes/id:*' 2>/dev/null | wc -l || true)
  execs=$(awk '/^execs_done/ {print $3}' "$out"/default/fuzzer_stats 2>/dev/null || true)
  if [ -z "$execs" ]; then
    echo "   did not run: see $build/$exe.afl.log"
    status=1
    continue
  fi
  echo "   executions: $execs, crashes: $crashes"
  [ "$crashes" -eq 0 ] || status=1
done < "$build/fuzz_targets.txt"
exit $status
