#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds the project against the
# pjproject that scripts/setup.sh installed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1; shift
cache_root=${SONOREL_DEPS_CACHE:-/var/cache/sonorel-deps}
# SONOREL_PJ_FLAVOUR (fuzz, asan) links the second pjproject build of that name (scripts/setup.sh).
cmake -S "$here" -B "$dir" -G Ninja -DPJPROJECT_ROOT="$cache_root/pjproject-${SONOREL_PJ_FLAVOUR:+$SONOREL_PJ_FLAVOUR-}current" "$@" >/dev/null
# SONOREL_BUILD_TARGET builds one target (and what it needs) instead of everything.
cmake --build "$dir" -j "${SONOREL_JOBS:-$(nproc)}" ${SONOREL_BUILD_TARGET:+--target "$SONOREL_BUILD_TARGET"}
