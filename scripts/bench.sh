#!/usr/bin/env bash
# bench.sh [filter]: builds the benchmarks optimised and runs each (all, or those whose
# name contains the filter).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh" >/dev/null
build=${SONOREL_BENCH_BUILD:-$here/build-bench}
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DSONOREL_TESTS=OFF -DSONOREL_BENCH=ON
for b in "$build"/bench/*Bench; do
  [[ -x $b ]] || continue
  [[ -z ${1:-} || $(basename "$b") == *"$1"* ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
