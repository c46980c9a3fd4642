#!/usr/bin/env bash
# The test suite once more, built with ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh" >/dev/null
build=${SONOREL_TSAN_BUILD:-$here/build-tsan}
# Debug information as line tables only: sanitizer reports keep their files and lines, and
# the build takes about a quarter less time.
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" \
  -DSONOREL_SANITIZERS=thread -DSONOREL_TESTS=ON
# The crash reporter writes its report from the fatal signal's handler on purpose, and death
# tests start threads in forked children. Suppressions cover only libraries built without
# ThreadSanitizer (scripts/tsan.supp says which and why).
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0:die_after_fork=0:suppressions=$here/scripts/tsan.supp}
cd "$build"
ctest --output-on-failure -j "${SONOREL_JOBS:-$(nproc)}"
