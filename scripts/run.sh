#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root), builds the deliverables and runs the engine.
# Until the engine's own work exists, it runs in developer mode and lists its entries.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh" >/dev/null
build=${SONOREL_RUN_BUILD:-$here/build-release}
bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONOREL_TESTS=OFF
touch "$build/src/debug.mode"
exec "$build/src/Sonorel" /entry entry_help
