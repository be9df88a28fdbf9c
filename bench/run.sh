#!/usr/bin/env bash
# Runs every benchmark program of a build; each prints its own figures.
set -euo pipefail
build=${1:-build}
found=0
for program in "$build"/bench/bench_*; do
  [[ -x "$program" ]] || continue
  found=1
  echo "== $(basename "$program")"
  "$program"
done
(( found )) || echo "no benchmarks built"
