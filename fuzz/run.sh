#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for FUZZ_SECONDS each, up to
# FUZZ_JOBS targets at once. Each target is restarted every FUZZ_RESTART
# seconds on what it has found so far: a long libFuzzer run slows down as its
# bookkeeping grows. New inputs go to a work folder in the build; at the end
# those that reach new code are merged into the saved corpus, which `make
# test` replays.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-120}
restart=${FUZZ_RESTART:-240}
jobs=${FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)

# Undefined behaviour stops the run like a crash, leaving its input in the
# work folder. No allocator purges or returns to the system: both cost more
# than they save in a process that lives a few minutes.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=allocator_release_to_os_interval_ms=-1:detect_leaks=0
fuzz_one() {
  local target=$1 name work left slice runs=0 executed=0 status=0 n
  name=$(basename "$target"); name=${name#fuzz_}
  work="$build/fuzz-work/$name"; mkdir -p "$work" "$here/corpus/$name"
  left=$seconds
  while (( left > 0 )); do
    slice=$(( left < restart ? left : restart ))
    # Entropic scheduling's bookkeeping is what slows a run down most.
    if ! "$target" -max_total_time="$slice" -entropic=0 -purge_allocator_interval=-1 -rss_limit_mb=2048 \
        -malloc_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$work/" \
        "$work" "$here/corpus/$name" >"$work/log" 2>&1; then
      status=1
    fi
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
    executed=$(( executed + ${n:-0} ))
    runs=$(( runs + 1 ))
    if (( status )); then
      grep -E 'ERROR|SUMMARY|runtime error|round trip|abort' "$work/log" | head -20 || true
      break
    fi
    left=$(( left - slice ))
  done
  # Only inputs that add coverage join the saved corpus.
  "$target" -merge=1 -artifact_prefix="$work/" "$here/corpus/$name" "$work" >/dev/null 2>&1 || true
  echo "== $name: $executed executions in $runs runs$( (( status )) && echo ', FAILED (see '"$work"')' )"
  return $status
}
export -f fuzz_one
export build seconds restart here
status=0
find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort |
  xargs -r -P "$jobs" -I{} bash -c 'fuzz_one "$@"' _ {} || status=1
exit $status
