#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for FUZZ_SECONDS each, or until
# it has made FUZZ_EXECS executions (then FUZZ_SECONDS, if given, still caps
# the time), up to FUZZ_JOBS targets at once. Each target is restarted every
# FUZZ_RESTART seconds on what it has found so far: a long libFuzzer run
# slows down as its bookkeeping grows. New inputs go to a work folder in the
# build; at the end those that reach new code are merged into the saved
# corpus, which `make test` replays.
set -euo pipefail
build=${1:-build-fuzz}
execs=${FUZZ_EXECS:-0}
if (( execs > 0 )); then seconds=${FUZZ_SECONDS:-999999999}; else seconds=${FUZZ_SECONDS:-120}; fi
restart=${FUZZ_RESTART:-240}
jobs=${FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)

# Undefined behaviour and leaks stop the run like a crash, leaving their
# input in the work folder; leaks of third-party libraries are suppressed as
# in the tests. No allocator purges or returns to the system: both cost more
# than they save in a process that lives a few minutes.
sanitizers=$here/../Tests/Support/sanitizers
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$sanitizers/ubsan.supp
export ASAN_OPTIONS=allocator_release_to_os_interval_ms=-1:detect_leaks=1:suppressions=$sanitizers/asan.supp
export LSAN_OPTIONS=suppressions=$sanitizers/lsan.supp:print_suppressions=0
fuzz_one() {
  local target=$1 name work log left slice runs=0 executed=0 status=0 n started=$SECONDS
  name=$(basename "$target"); name=${name#fuzz_}
  # The log stays outside the work folder: libFuzzer reads every file there
  # as an input, and the merge would save the log into the corpus.
  work="$build/fuzz-work/$name"; log="$build/fuzz-work/$name.log"; mkdir -p "$work" "$here/corpus/$name"
  left=$seconds
  while (( left > 0 )) && (( execs <= 0 || executed < execs )); do
    slice=$(( left < restart ? left : restart ))
    # Entropic scheduling's bookkeeping is what slows a run down most.
    if ! "$target" -max_total_time="$slice" -runs=$(( execs > 0 ? execs - executed : -1 )) -entropic=0 \
        -purge_allocator_interval=-1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$work/" \
        "$work" "$here/corpus/$name" >"$log" 2>&1; then
      status=1
    fi
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    executed=$(( executed + ${n:-0} ))
    runs=$(( runs + 1 ))
    if (( status )); then
      grep -E 'ERROR|SUMMARY|runtime error|round trip|property|abort' "$log" | head -20 || true
      break
    fi
    # A run that executed nothing would only repeat itself.
    (( ${n:-0} > 0 )) || break
    left=$(( seconds - (SECONDS - started) ))
  done
  # Only inputs that add coverage join the saved corpus.
  "$target" -merge=1 -artifact_prefix="$work/" "$here/corpus/$name" "$work" >/dev/null 2>&1 || true
  echo "== $name: $executed executions in $runs runs$( (( status )) && echo ', FAILED (see '"$log"')' )"
  return $status
}
export -f fuzz_one
export build seconds execs restart here
status=0
find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort |
  xargs -r -P "$jobs" -I{} bash -c 'fuzz_one "$@"' _ {} || status=1
exit $status
