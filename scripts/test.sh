#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root), builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite through CTest (arguments go to
# ctest, e.g. -R RdpEchoTest).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh" >/dev/null
build=${SONOREL_TEST_BUILD:-$here/build-test}
# Debug information as line tables only: sanitizer reports keep their files and lines, and
# the build takes about a quarter less time.
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" \
  -DSONOREL_SANITIZERS=address,undefined -DSONOREL_TESTS=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# Cases that sit out long waits (the plug-in entries' own 15-30 s, a sound server stalled past
# libpulse's 30 s) carry the label "slow" and run only when labels are asked for (`-L slow`).
labels=(-LE slow)
for a in "$@"; do [[ $a == -L* || $a == --label-regex* ]] && labels=(); done
ctest --output-on-failure -j "${SONOREL_JOBS:-$(nproc)}" "${labels[@]}" "$@"
# The fuzz targets' seeds run in the suite (the *.Seeds tests, without libFuzzer); the
# libFuzzer build itself is the fuzz command's (scripts/fuzz.sh).
