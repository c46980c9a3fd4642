#!/usr/bin/env bash
# Echo test of the plug-in inside a real RDP client: FreeRDP's xfreerdp (under Xvfb) loads the
# plug-in as the static channel add-in "ZaZoDAv" and connects to a private xrdp server on
# 127.0.0.1 as a test user made for this run; inside that session RdpEchoPeer opens the channel
# through xrdp's libxrdpapi and checks that the plug-in, in echo mode, sends every byte back.
#
# Usage (as root): rdp-echo-test.sh <libPellory.so> <RdpEchoPeer>
# Needs the Debian packages freerdp2-x11, xrdp, xorgxrdp, xvfb, iproute2 (ss) and procps (ps), and
# util-linux's unshare. FreeRDP 2 loads the plug-in through its extended entry, which accepts
# channel writes from the plug-in's own threads.
#
# Everything of the machine stays as it was: xrdp, xrdp-sesman and the add-in folder see
# private copies through bind mounts in a mount namespace of their own, the servers listen on
# 127.0.0.1 on ports free at the start, and the test user is removed again on every exit path.
# The user's password is random per run, kept in a root-only file and given to the client on
# its standard input, never on a command line or in a log.
#
# Prints PASS or FAIL (with the reason and the tail of the logs) and exits 0 only on PASS.
# RDP_ECHO_TIMEOUT (seconds, default 150) bounds the run; RDP_ECHO_KEEP=1 keeps the logs.

set -euo pipefail

# The whole run, set-up to verdict, is bounded by this many seconds.
readonly RUN_TIMEOUT=${RDP_ECHO_TIMEOUT:-150}
# shellcheck source=rdp-session.sh
source "$(dirname "${BASH_SOURCE[0]}")/rdp-session.sh"

# ---------------------------------------------------------------------------------------------
# Inner part: runs inside the private mount namespace, started by the outer part below.
# ---------------------------------------------------------------------------------------------
if [[ "${1:-}" == "--inner" ]]; then
    work=$2
    user=$3
    # shellcheck disable=SC2119  # no further mounts
    rdp_inner_start
    rdp_connect_and_wait "$work/out/peer.started" RdpEchoPeer "the peer"
    rc=$(cat "$work/out/peer.rc")
    [[ "$rc" == 0 ]] || fail "RdpEchoPeer exited with $rc"
    # The plug-in's side: one whole run of counters, in order.
    grep -qx "Packet received, percent: 100" "$work/log/xfreerdp.out" ||
        fail "the plug-in did not report the completed run"
    ! grep -q "Test failed" "$work/log/xfreerdp.out" || fail "the plug-in saw the counters out of order"
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outer part: set-up, the run in its own mount namespace, the verdict and the tear-down.
# ---------------------------------------------------------------------------------------------
[[ $# -eq 2 ]] || { echo "usage: $0 <libPellory.so> <RdpEchoPeer>" >&2; exit 2; }
plugin=$(realpath "$1")
peer=$(realpath "$2")
[[ -f "$plugin" ]] || fail "no plug-in at $1"
[[ -x "$peer" ]] || fail "no peer program at $2"
rdp_check_machine "$plugin"

work=$(mktemp -d /tmp/rdp-echo.XXXXXX)

outer_cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    rdp_remove_session
    if [[ $verdict != PASS ]]; then
        rdp_print_log_tails
        [[ $rc -ne 0 ]] || rc=1
    fi
    if [[ -n "${RDP_ECHO_KEEP:-}" ]]; then
        rm -rf "$work/secret"
        echo "logs kept in $work"
    else
        rm -rf "$work"
    fi
    exit $rc
}
trap outer_cleanup EXIT
trap 'exit 130' INT TERM

rdp_prepare_work "$plugin" VMwareEchoTest
cp "$peer" "$work/bin/RdpEchoPeer"
chmod 755 "$work/bin/RdpEchoPeer"
rdp_prepare_session rdpecho

# The session script runs the peer and records its exit code.
cat >"$work/etc-xrdp/startwm.sh" <<EOF
#!/bin/sh
touch "$work/out/peer.started"
ASAN_OPTIONS=detect_leaks=0 "$work/bin/RdpEchoPeer" 60000 >"$work/out/peer.log" 2>&1
echo \$? >"$work/out/peer.rc.tmp"
mv "$work/out/peer.rc.tmp" "$work/out/peer.rc"
EOF
chmod 755 "$work/etc-xrdp/startwm.sh"

rdp_run_inner
verdict=PASS
echo "----- peer"
cat "$work/out/peer.log"
echo PASS
