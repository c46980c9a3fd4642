#!/usr/bin/env bash
# One call over the whole road, on this machine: the desktop side (DeskPhone inside an xrdp
# session) -> channel -> the plug-in in FreeRDP's client -> session -> local TCP -> the engine
# -> sound devices and RTP to a loopback RTP peer (CallPeer). The sound devices are a private
# PulseAudio server with a simulated room (scripts/room.sh): the engine hears its own far end as
# echo, plus a near-end talker; half way through the call a headset is plugged into the room and
# DeskPhone selects it. Afterwards the report (scripts/call-report.py) prints the table, judges
# the call (a verdict line per check) and draws the plot from the recordings.
#
# Usage (as root):
#   rdp-call.sh --plugin libPellory.so --engine Sonorel --deskphone DeskPhone --callpeer CallPeer
#               --out FOLDER [--seconds N] [--codec opus|pcmu] [--own-sound]
# --own-sound runs the call on the sound server this shell reaches (PULSE_SERVER or the
# user's default) instead of the private room: the call then has no room recordings, and the
# table shows only what the RTP peer measured.
#
# One line per step; a failing step names itself and what to check, and the script exits 1
# (77 when the machine lacks what the RDP part needs, as the RDP tests do). A call whose verdict
# is FAIL exits 1 too, after the table.

set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

plugin= engine= deskphone= callpeer= out= seconds=15 codec=opus own_sound=
usage() {
    echo "usage: $0 --plugin P --engine E --deskphone D --callpeer C --out FOLDER [--seconds N] [--codec opus|pcmu] [--own-sound]" >&2
    exit 2
}
while (($#)); do
    case $1 in
    --plugin) plugin=${2:?}; shift 2 ;;
    --engine) engine=${2:?}; shift 2 ;;
    --deskphone) deskphone=${2:?}; shift 2 ;;
    --callpeer) callpeer=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --codec) codec=${2:?}; shift 2 ;;
    --own-sound) own_sound=1; shift ;;
    *) usage ;;
    esac
done
[[ -n $plugin && -n $engine && -n $deskphone && -n $callpeer && -n $out ]] || usage
[[ $codec == opus || $codec == pcmu ]] || usage
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 8 && seconds <= 600)) || { echo "--seconds: 8 to 600" >&2; exit 2; }

mkdir -p "$out"
out=$(realpath "$out")
step_no=0
step_name=
room_up=
peer_pid=
headset_pid=

step() {
    step_no=$((step_no + 1))
    step_name=$1
    printf '[%d] %s ... ' "$step_no" "$1"
}
ok() { echo "${1:-ok}"; }
# The failing step, what it printed last, and where to look.
failed() {
    echo "FAILED"
    echo "step '$step_name' failed: $1" >&2
    exit 1
}

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [[ -n $headset_pid ]]; then kill -TERM "$headset_pid" 2>/dev/null || true; wait "$headset_pid" 2>/dev/null || true; fi
    if [[ -n $peer_pid ]] && kill -0 "$peer_pid" 2>/dev/null; then
        kill -TERM "$peer_pid" 2>/dev/null || true
        timeout 10 tail --pid="$peer_pid" -f /dev/null 2>/dev/null || kill -9 "$peer_pid" 2>/dev/null || true
    fi
    if [[ -n $room_up ]]; then bash "$repo/scripts/room.sh" stop "$out/room" >/dev/null 2>&1 || true; fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for f in "$plugin" "$engine" "$deskphone" "$callpeer"; do
    [[ -e $f ]] || { echo "missing $f: build first (scripts/run.sh builds everything)" >&2; exit 1; }
done

# ---- Sound: the private room, or the user's own server.
if [[ -z $own_sound ]]; then
    step "sound room (private PulseAudio with null devices and a 40 ms echo path)"
    room_out=$(bash "$repo/scripts/room.sh" start "$out/room" --seconds $((seconds + 25)) --call "$seconds" 2>"$out/room.log") ||
        failed "scripts/room.sh could not start the daemon: see $out/room.log (pulseaudio and pulseaudio-utils installed? running as root?)"
    room_up=1
    server=${room_out##*PULSE_SERVER=}
    server=${server%%$'\n'*}
    [[ $server == unix:* ]] || failed "scripts/room.sh printed no PULSE_SERVER line: see $out/room.log"
    export PULSE_SERVER=$server
    ok "$PULSE_SERVER"
else
    step "own sound server"
    pactl info >/dev/null 2>&1 || failed "pactl cannot reach a sound server (PULSE_SERVER=${PULSE_SERVER:-unset})"
    ok "$(pactl info 2>/dev/null | sed -n 's/^Server Name: //p')"
fi

# ---- Signals made at run time.
step "far-end speech and ring tone"
bash "$repo/scripts/make-far-end.sh" "$out/far-end.wav" --seconds $((seconds + 5)) --call "$seconds" >"$out/far-end.log" 2>&1 ||
    failed "scripts/make-far-end.sh: see $out/far-end.log (espeak-ng and sox installed?)"
sox -n -r 16000 -c 1 -b 16 "$out/ring.wav" synth 0.8 sine 440 fade 0.02 0.8 0.05 gain -10 pad 0 0.4 repeat 1 \
    >>"$out/far-end.log" 2>&1 && lame --quiet -b 32 "$out/ring.wav" "$out/ring.mp3" >>"$out/far-end.log" 2>&1 ||
    failed "making the ring tone: see $out/far-end.log (sox and lame installed?)"
ok

# ---- The RTP peer on a free loopback port.
step "RTP peer"
port=
for ((n = 0; n < 50; n++)); do
    p=$((40000 + (RANDOM % 10000) * 2))
    if ! ss -Huan "sport = :$p" | grep -q .; then port=$p; break; fi
done
[[ -n $port ]] || failed "no free UDP port on 127.0.0.1 (ss from iproute2 installed?)"
# The peer runs until the call's end plus the time the session and the engine take to start.
"$callpeer" --port "$port" --codec "$codec" --far-end "$out/far-end.wav" --record "$out/sent.wav" \
    --report "$out/peer.json" --seconds $((seconds + 60)) >"$out/callpeer.log" 2>&1 &
peer_pid=$!
sleep 0.3
kill -0 "$peer_pid" 2>/dev/null || failed "CallPeer ended at once: see $out/callpeer.log"
ok "127.0.0.1:$port"

deskphone_extra=()
if [[ -n $room_up ]]; then
    # The user begins to talk with the engine's first packet (when the peer begins to send
    # the far end: both follow the call's schedule from there), and the headset is plugged in
    # half way through the call (a moment before DeskPhone looks for it).
    bash "$repo/scripts/room.sh" talk "$out/room" --after "$out/callpeer.log" >>"$out/room.log" 2>&1 ||
        failed "scripts/room.sh talk: see $out/room.log"
    (
        for ((i = 0; i < 100 * (seconds + 120); i++)); do
            grep -q '^CallPeer: first packet' "$out/callpeer.log" 2>/dev/null && break
            sleep 0.01
        done
        grep -q '^CallPeer: first packet' "$out/callpeer.log" 2>/dev/null || exit 0
        sleep "$(awk -v s="$seconds" 'BEGIN { print s / 2 - 1.0 }')"
        bash "$repo/scripts/room.sh" headset "$out/room" >>"$out/room.log" 2>&1
    ) &
    headset_pid=$!
    deskphone_extra=(--headset)
fi

# ---- The call through the RDP client, the plug-in and the engine.
step "call through xrdp, FreeRDP, the plug-in and the engine ($codec, $seconds s)"
set +e
RDP_ENGINE_TIMEOUT=$((seconds + 120)) bash "$repo/tests/Rdp/rdp-engine.sh" "$plugin" "$engine" "$deskphone" "$out" -- \
    --peer-port "$port" --codec "$codec" --seconds "$seconds" --ring "$out/ring.mp3" "${deskphone_extra[@]}" >"$out/rdp.log" 2>&1
rc=$?
set -e
if ((rc == 77)); then
    echo "SKIPPED"
    grep -m1 '^SKIP' "$out/rdp.log" >&2 || true
    exit 77
fi
if ((rc != 0)); then
    # The run's own account (its reason and its logs' tails) goes with the failure: a CI run
    # keeps no files.
    echo "FAILED"
    { echo "----- rdp.log (last lines)"; tail -n 80 "$out/rdp.log"; echo "-----"; } >&2
    echo "step '$step_name' failed: $(grep -m1 '^FAIL' "$out/rdp.log" || echo "see $out/rdp.log") (logs: $out/rdp.log, $out/deskphone.log, $out/logs/)" >&2
    exit 1
fi
ok

if [[ -n $headset_pid ]]; then
    wait "$headset_pid" 2>/dev/null || true
    headset_pid=
fi

step "RTP peer's recording"
kill -TERM "$peer_pid" 2>/dev/null || true
timeout 15 tail --pid="$peer_pid" -f /dev/null 2>/dev/null || failed "CallPeer did not end within 15 s of SIGTERM"
wait "$peer_pid" || failed "CallPeer exited with an error: see $out/callpeer.log"
peer_pid=
[[ -s $out/peer.json && -s $out/sent.wav ]] || failed "CallPeer wrote no report or recording: see $out/callpeer.log"
ok

if [[ -n $room_up ]]; then
    step "stop the room"
    bash "$repo/scripts/room.sh" stop "$out/room" >>"$out/room.log" 2>&1 || failed "scripts/room.sh stop: see $out/room.log"
    room_up=
    ok
fi

step "report"
echo
set +e
/usr/bin/python3 "$repo/scripts/call-report.py" --verdict "$out" 2>"$out/report.log"
rc=$?
set -e
echo "recordings, plot and logs: $out"
case $rc in
0) ;;
1) echo "the call's verdict: FAIL (the checks marked FAIL above)" >&2; exit 1 ;;
*) failed "scripts/call-report.py: see $out/report.log (python3-numpy and python3-matplotlib installed?)" ;;
esac
