#!/usr/bin/env bash
# Runs every benchmark program of a build to the end, each printing its own
# figures, then a summary: every program with each line that has a target and
# its verdict (✓ met, ✗ missed), a program with no target line said so, and
# one that failed said so with its exit status; then the targets missed. A
# program that fails does not stop the others; the summary is the result, so
# the script ends 0.
set -uo pipefail
build=${1:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
names=()
declare -A status
for program in "$build"/bench/bench_*; do
  # The build also leaves folders named bench_*_autogen.
  [[ -f "$program" && -x "$program" ]] || continue
  name=$(basename "$program")
  names+=("$name")
  echo "== $name" | tee -a "$log"
  started=$SECONDS
  "$program" 2>&1 | tee -a "$log"
  status[$name]=${PIPESTATUS[0]}
  echo "   ($name: exit ${status[$name]} after $((SECONDS - started)) s)"
done
if ((${#names[@]} == 0)); then
  echo "no benchmarks built"
  exit 0
fi

# The lines of `name` with a verdict; `mark` narrows them to one verdict.
verdicts() {
  awk -v want="$1" -v mark="${2:-}" '
    /^== bench_/ { name = $2; next }
    name == want && /\xE2\x9C\x93|\xE2\x9C\x97/ && (mark == "" || index($0, mark)) {
      sub(/^ +/, ""); printf "  %-18s %s\n", name, $0 }' "$log"
}

echo
echo "== summary: every program and target, judged on the case its line names"
failed=0
for name in "${names[@]}"; do
  lines=$(verdicts "$name")
  if [[ -n "$lines" ]]; then
    echo "$lines"
  elif ((status[$name] == 0)); then
    printf "  %-18s no target: figures only\n" "$name"
  fi
  if ((status[$name] != 0)); then
    printf "  %-18s did not finish (exit %d): its targets after that point were not judged\n" "$name" \
      "${status[$name]}"
    failed=$((failed + 1))
  fi
done
echo
misses=$(for name in "${names[@]}"; do verdicts "$name" "✗"; done)
if [[ -n "$misses" ]]; then
  echo "== targets missed: $(grep -c . <<<"$misses")"
  echo "$misses"
else
  echo "== targets missed: none"
fi
echo "== programs that did not finish: $failed of ${#names[@]}"
for name in "${names[@]}"; do
  ((status[$name] == 0)) || printf "  %-18s exit %d\n" "$name" "${status[$name]}"
done
exit 0
