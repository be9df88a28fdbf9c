#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time. New inputs
# go to a work folder in the build; the saved corpus is only read.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-120}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in "$build"/fuzz/fuzz_*; do
  [[ -f "$target" && -x "$target" ]] || continue
  name=$(basename "$target"); name=${name#fuzz_}
  work="$build/fuzz-work/$name"; mkdir -p "$work"
  echo "== $name: ${seconds}s"
  # Undefined behaviour stops the run like a crash, leaving its input in the work folder.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" "$here/corpus/$name" 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|runtime error|Done' || status=1
done
exit $status
