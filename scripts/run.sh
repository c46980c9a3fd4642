#!/usr/bin/env bash
# The main command: sets up a Debian 12 machine (as root), builds the deliverables and the call's
# helper programs, then runs one call over the whole road on this machine, with no sound card
# and no desktop needed: a softphone's control records from inside an xrdp session, through
# FreeRDP's client and the plug-in, to the engine, which talks RTP to a loopback peer and plays
# and records on a private PulseAudio server with a simulated room. It ends with a table of
# what the recordings show, and leaves the WAV files and a plot in the output folder it names.
#
#   bash scripts/run.sh [--seconds N] [--codec opus|pcmu] [--out DIR] [--keep] [--own-sound]
#
#   --seconds N   length of the call (default 15, 8 to 600)
#   --codec C     opus (default) or pcmu
#   --out DIR     output folder (default: build-release/call), replaced on each run when a
#                 run made it; any other non-empty folder is refused
#   --keep        keep earlier runs: write to a new dated folder below the output folder
#   --own-sound   run the call on your own sound server (PULSE_SERVER or the default) instead
#                 of the private room; the table then lacks the room's figures
#
# SONOREL_RUN_BUILD moves the build folder. One line per step; a failing step names itself
# and what to check, and the command exits non-zero (77 when the machine cannot run the RDP
# part, e.g. not root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${SONOREL_RUN_BUILD:-$here/build-release}

seconds=15 codec=opus out= keep= own_sound=()
usage() {
    sed -n '10,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
while (($#)); do
    case $1 in
    --seconds) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage; seconds=$2; shift 2 ;;
    --codec) [[ $# -ge 2 && ($2 == opus || $2 == pcmu) ]] || usage; codec=$2; shift 2 ;;
    --out) [[ $# -ge 2 ]] || usage; out=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --own-sound) own_sound=(--own-sound); shift ;;
    -h | --help) usage ;;
    *) usage ;;
    esac
done
((seconds >= 8 && seconds <= 600)) || usage
# shellcheck source=out-folder.sh
source "$here/scripts/out-folder.sh"
out=${out:-$build/call}
# A folder this command did not make is never replaced: refused before anything runs.
if [[ -n $keep ]]; then
    out=${out%/}/$(date +%Y%m%d-%H%M%S)
    [[ ! -e $out ]] || { echo "run.sh: $out exists already" >&2; exit 2; }
fi
out_folder_usable "$out" || { echo "run.sh: choose another --out" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "run.sh: run as root (it installs packages and makes a test user for the RDP session)" >&2; exit 77; }

out_folder_claim "$out" || { echo "run.sh: cannot prepare the output folder $out" >&2; exit 1; }
out=$(realpath "$out")

run_step() {
    local name=$1 log=$2 hint=$3
    shift 3
    printf '[run] %s ... ' "$name"
    if "$@" >"$log" 2>&1; then
        echo ok
    else
        echo FAILED
        tail -n 15 "$log" >&2
        echo "step '$name' failed: see $log ($hint)" >&2
        exit 1
    fi
}

run_step "set up Debian packages and pjproject" "$out/setup.log" "network and apt sources; runs as root" \
    bash "$here/scripts/setup.sh"
run_step "build (RelWithDebInfo) in $build" "$out/build.log" "the compiler's first error in the log" \
    bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONOREL_TESTS=OFF

exec bash "$here/tests/Rdp/rdp-call.sh" --plugin "$build/src/libPellory.so" --engine "$build/src/Sonorel" \
    --deskphone "$build/tools/DeskPhone/DeskPhone" --callpeer "$build/tools/CallPeer/CallPeer" \
    --out "$out" --seconds "$seconds" --codec "$codec" "${own_sound[@]}"
