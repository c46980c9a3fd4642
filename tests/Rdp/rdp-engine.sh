#!/usr/bin/env bash
# The plug-in's default entry inside a real RDP client, with the real engine: FreeRDP's xfreerdp
# (under Xvfb) loads the plug-in as the static channel add-in "ZaZoDAv" and connects to a
# private xrdp server on 127.0.0.1 as a test user made for this run; the plug-in starts the
# engine "../Sonorel" beside its folder and relays between the channel and the engine; inside
# the session DeskPhone plays the softphone over the channel (its arguments follow "--").
#
# Usage (as root): rdp-engine.sh <libPellory.so> <Sonorel> <DeskPhone> <out folder> -- <DeskPhone args>
# DeskPhone's report goes to <out folder>/softphone.json, its output to <out folder>/deskphone.log,
# and the logs of the run (client with the plug-in's records, engine, xrdp) to <out folder>/logs.
# PULSE_SERVER, when set, reaches the engine (through the client's environment).
#
# Needs what rdp-echo-test.sh needs (README.md here). Everything of the machine stays as it was:
# xrdp's configuration, the add-in folder and the engine's place beside it are private bind
# mounts in a mount namespace of its own; where the engine's place does not exist as a file,
# an empty one is made as the mount point and removed again.
#
# Exits 0 when DeskPhone finished every step, 1 on failure (the reason and the tail of the
# logs printed), 77 when the machine lacks what the run needs. RDP_ENGINE_TIMEOUT (seconds,
# default 150) bounds the run; RDP_ENGINE_PLUGIN_CONFIG adds lines to the plug-in's config.ini
# (e.g. "LogNodes = R = 4" for every log record).

set -euo pipefail

# The whole run, set-up to verdict, is bounded by this many seconds.
readonly RUN_TIMEOUT=${RDP_ENGINE_TIMEOUT:-150}
# "../Sonorel" from the add-in folder.
readonly ENGINE_PATH=/usr/lib/x86_64-linux-gnu/Sonorel
# shellcheck source=rdp-session.sh
source "$(dirname "${BASH_SOURCE[0]}")/rdp-session.sh"

# ---------------------------------------------------------------------------------------------
# Inner part: runs inside the private mount namespace, started by the outer part below.
# ---------------------------------------------------------------------------------------------
if [[ "${1:-}" == "--inner" ]]; then
    work=$2
    user=$3
    rdp_inner_start "$(cat "$work/engine.path")" "$ENGINE_PATH"
    # The engine starts inside the client and reaches the sound server through its environment.
    client_env=(PULSE_SERVER="${PULSE_SERVER:-}")
    rdp_connect_and_wait "$work/out/phone.started" DeskPhone DeskPhone
    rc=$(cat "$work/out/peer.rc")
    [[ "$rc" == 0 ]] || fail "DeskPhone exited with $rc ($(grep -m1 -e FAILED -e 'stopped at' "$work/out/peer.log" || echo 'see deskphone.log'))"
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outer part: set-up, the run in its own mount namespace, the verdict and the tear-down.
# ---------------------------------------------------------------------------------------------
if [[ $# -lt 5 || "$5" != "--" ]]; then
    echo "usage: $0 <libPellory.so> <Sonorel> <DeskPhone> <out folder> -- <DeskPhone args>" >&2
    exit 2
fi
plugin=$(realpath "$1")
engine=$(realpath "$2")
peer=$(realpath "$3")
out=$4
shift 5
peer_args=("$@")
[[ -f "$plugin" ]] || fail "no plug-in at $plugin"
[[ -x "$engine" ]] || fail "no engine program at $engine"
[[ -x "$peer" ]] || fail "no DeskPhone program at $peer"
mkdir -p "$out/logs"
out=$(realpath "$out")
rdp_check_machine "$plugin"

work=$(mktemp -d /tmp/rdp-engine.XXXXXX)

outer_cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    # The session's channel server logs in the test user's home.
    find "$work/home" -name 'xrdp-chansrv*.log' -exec cp -f {} "$out/logs/" \; 2>/dev/null || true
    rdp_remove_session
    # The run's logs stay with the caller: the client's output holds the plug-in's records
    # and the engine's console; the engine's log files lie in the client's data folder.
    cp -f "$work"/log/* "$out/logs/" 2>/dev/null || true
    # The engine runs as root in the client: its data folder is the client's temporary one.
    find "$work/client" "$work/log" -name '*.log' -exec cp -f {} "$out/logs/" \; 2>/dev/null || true
    [[ -f "$work/out/peer.log" ]] && cp -f "$work/out/peer.log" "$out/deskphone.log"
    [[ -f "$work/out/softphone.json" ]] && cp -f "$work/out/softphone.json" "$out/softphone.json"
    if [[ $verdict != PASS ]]; then
        rdp_print_log_tails
        [[ $rc -ne 0 ]] || rc=1
    fi
    rm -rf "$work"
    exit $rc
}
trap outer_cleanup EXIT
trap 'exit 130' INT TERM

rdp_prepare_work "$plugin" StartVdiSonorel "${RDP_ENGINE_PLUGIN_CONFIG:-}"
# The built engine itself is mounted at its place (a sanitizer build is 200 MB).
echo "$engine" >"$work/engine.path"
cp "$peer" "$work/bin/DeskPhone"
chmod 755 "$work/bin/DeskPhone"
# Files DeskPhone reads (the ring tone) are copied in: the test user may not reach the caller's.
for ((i = 0; i < ${#peer_args[@]}; i++)); do
    if [[ "${peer_args[i]}" == --ring ]]; then
        cp "${peer_args[i + 1]}" "$work/bin/ring.mp3"
        chmod 644 "$work/bin/ring.mp3"
        peer_args[i + 1]="$work/bin/ring.mp3"
    fi
done
rdp_prepare_session rdpcall

# The session script runs DeskPhone and records its exit code.
cat >"$work/etc-xrdp/startwm.sh" <<EOF
#!/bin/sh
touch "$work/out/phone.started"
ASAN_OPTIONS=detect_leaks=0 "$work/bin/DeskPhone" --open-timeout 60000 --report "$work/out/softphone.json" $(printf '%q ' "${peer_args[@]}") >"$work/out/peer.log" 2>&1
echo \$? >"$work/out/peer.rc.tmp"
mv "$work/out/peer.rc.tmp" "$work/out/peer.rc"
EOF
chmod 755 "$work/etc-xrdp/startwm.sh"

if [[ ! -e "$ENGINE_PATH" ]]; then
    : >"$ENGINE_PATH"
    created_files+=("$ENGINE_PATH")
fi
[[ -f "$ENGINE_PATH" ]] || fail "$ENGINE_PATH is not a file: the engine cannot be put there"

rdp_run_inner
verdict=PASS
echo PASS
