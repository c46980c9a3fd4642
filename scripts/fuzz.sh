#!/usr/bin/env bash
# fuzz.sh [seconds] [filter]: builds the libFuzzer targets with clang and runs each (all, or
# those whose name contains the filter) for the given time (default 60 s).
# They link pjproject's fuzzing build (scripts/setup.sh with SONOREL_PJ_FLAVOUR=fuzz: clang,
# the sanitizers and libFuzzer's coverage, every pool allocation its own block), so that
# libFuzzer steers inside pjmedia and the sanitizers watch it. SONOREL_FUZZ_ARGS adds options
# to each run (e.g. "-jobs=2 -workers=2").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export SONOREL_PJ_FLAVOUR=fuzz
bash "$here/scripts/setup.sh" >/dev/null
build=${SONOREL_FUZZ_BUILD:-$here/build-fuzz}
seconds=${1:-60}
# Only the fuzz targets and the modules they link: the rest (the plug-in among it) is not
# built for fuzzing.
SONOREL_BUILD_TARGET=fuzzers CC=clang CXX=clang++ bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
  -DSONOREL_TESTS=OFF -DSONOREL_FUZZ=ON -DSONOREL_SANITIZERS=address,undefined \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for f in "$build"/fuzz/*Fuzz; do
  [[ -x $f ]] || continue
  [[ -z ${2:-} || $(basename "$f") == *"$2"* ]] || continue
  corpus="$build/corpus/$(basename "$f")"
  mkdir -p "$corpus"
  seeds="$here/fuzz/corpus/$(basename "$f")"
  echo "== $(basename "$f") for ${seconds}s"
  # shellcheck disable=SC2086 # SONOREL_FUZZ_ARGS is a list of options
  "$f" -max_total_time="$seconds" -print_final_stats=1 ${SONOREL_FUZZ_ARGS:-} "$corpus" $( [[ -d $seeds ]] && echo "$seeds" )
done
