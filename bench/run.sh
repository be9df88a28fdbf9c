#!/usr/bin/env bash
# Runs every benchmark program of a build to the end, each printing its own
# figures, then a summary: every line with a target and its verdict (✓ met,
# ✗ missed), and the targets missed. A program that fails is reported and
# the others still run; the summary is the result, so the script ends 0.
set -uo pipefail
build=${1:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
found=0
failed=()
for program in "$build"/bench/bench_*; do
  # The build also leaves folders named bench_*_autogen.
  [[ -f "$program" && -x "$program" ]] || continue
  found=1
  name=$(basename "$program")
  echo "== $name" | tee -a "$log"
  started=$SECONDS
  "$program" 2>&1 | tee -a "$log"
  status=${PIPESTATUS[0]}
  echo "   ($name: exit $status after $((SECONDS - started)) s)"
  ((status == 0)) || failed+=("$name (exit $status)")
done
if ((!found)); then
  echo "no benchmarks built"
  exit 0
fi
echo
echo "== summary: every target, judged on the case its line names"
awk '/^== bench_/ { name = $2; next }
     /\xE2\x9C\x93|\xE2\x9C\x97/ { sub(/^ +/, ""); printf "  %-18s %s\n", name, $0 }' "$log"
missed=$(awk '/^== bench_/ { name = $2; next } /\xE2\x9C\x97/ { sub(/^ +/, ""); printf "  %-18s %s\n", name, $0 }' "$log")
echo
if [[ -n "$missed" ]]; then
  echo "== targets missed: $(grep -c . <<<"$missed")"
  echo "$missed"
else
  echo "== targets missed: none"
fi
for f in "${failed[@]}"; do
  echo "== did not finish: $f"
done
exit 0
