#!/usr/bin/env bash
# Runs every fuzz target of an AFL++ build for a bounded time; fails when any target crashed.
#
# Every target runs under a memory limit (FUZZ_MEMORY_MB, 512 by default): an input that makes a
# reader hold more is a crash like any other. The targets are ASan builds, so the limit is the
# sanitizer's own: an allocation above it fails (std::bad_alloc, which no engine call may let
# out) and a resident size above it aborts. AFL++'s -m cannot carry it: it limits the address
# space, and ASan's shadow memory reserves terabytes of it at start-up, so -m is "none".
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
memory_mb=${FUZZ_MEMORY_MB:-512}
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:malloc_limit_mb=${memory_mb}:hard_rss_limit_mb=${memory_mb}"
status=0
while read -r path corpus; do
  [ -n "$path" ] || continue
  exe=$(basename "$path")
  out="$build/fuzz-out/$exe"
  rm -rf "$out"
  mkdir -p "$(dirname "$out")"
  echo "== fuzzing $exe for ${seconds}s"
  afl-fuzz -V "$seconds" -m none -i "$corpus" -o "$out" -- "$path" @@ >"$build/$exe.afl.log" 2>&1 || true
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
