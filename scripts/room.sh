#!/usr/bin/env bash
# The simulated room of the test call, on a private PulseAudio daemon (run as root):
#   null sink "spk"   the engine's speaker (default sink)
#   null sink "room"  what the desk's microphone picks up
#   source "desk_mic" ("DeskMic") the engine's microphone (default source): a real source
#                     over room.monitor (module-remap-source), as the engine takes no sink's
#                     monitor for a microphone
#   spk.monitor -> room through module-loopback (~40 ms, -12 dB): the engine's own far end
#                     comes back as echo, as on a real desk
#   null sink "voice" the user's voice: near-end.wav (the user talking, with pauses) is
#                     played into it once "talk" is run, and its monitor reaches "room" through
#                     module-loopback; when it began (CLOCK_MONOTONIC ns) in voice.json
#   recordings: speaker.wav (spk.monitor) and mic.wav (room.monitor: what desk_mic hears),
#                     48 kHz mono; their
#                     start time (CLOCK_MONOTONIC ns) in room.json
# and, once "headset" is run, a headset plugged in during the call:
#   null sink "hs_spk" ("HeadsetSpeaker") its speaker
#   null sink "hs_air" ("HeadsetPickup")  what its microphone picks up: the voice, and the
#                     speaker's leak (~20 ms, -30 dB)
#   source "hs_mic" ("HeadsetMic")        the headset's microphone, over hs_air.monitor
#   recordings: headset-speaker.wav and headset-mic.wav; their start time and when the
#                     headset appeared in headset.json
# The defaults stay on the desk's pair: the softphone selects the headset.
#
#   scripts/room.sh start DIR [--seconds N] [--call S]
#                                             prints one line PULSE_SERVER=unix:DIR/native;
#                                             the user talks at once, or with --call to an
#                                             S-second call's schedule (scripts/make-far-end.sh)
#                                             once "talk" is run
#   scripts/room.sh talk DIR [--after FILE]   the user begins to talk (with --after: at the
#                                             call's first packet, as FILE reports it)
#   scripts/room.sh headset DIR               plugs the headset in
#   scripts/room.sh stop DIR                  stops what start began, by pid
# Everything lives in DIR: the socket, the daemon's log, the pid list and the WAV files.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() { echo "usage: $0 start DIR [--seconds N] [--call S] | talk DIR [--after FILE] | headset DIR | stop DIR" >&2; exit 2; }
fail() { echo "room: $*" >&2; exit 1; }
[[ $# -ge 2 ]] || usage
cmd=$1 dir=$2; shift 2

pids_file() { echo "$dir/room.pids"; }

# Whether pid still runs the program it was started as (pids are reused). A process whose
# command line is empty or cannot be read just then still runs: pulseaudio re-executes itself
# at start, and its command line is empty for that moment. A zombie has ended.
alive_as() {
  local pid=$1 name=$2 cmd stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]] || return 1
  cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") 2>/dev/null || return 0
  [[ -z $cmd || $cmd == *"$name"* ]]
}

# SIGTERM, then up to 5 s for it to end, then SIGKILL.
stop_pid() {
  local pid=$1 name=$2 i
  alive_as "$pid" "$name" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    alive_as "$pid" "$name" || return 0
    # A child of this shell must be reaped to leave the process table.
    wait "$pid" 2>/dev/null || true
    sleep 0.1
  done
  echo "room: $name (pid $pid) did not end within 5 s, killed" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

do_stop() {
  local f; f=$(pids_file)
  [[ -f $f ]] || { echo "room: nothing started in $dir" >&2; return 0; }
  # Recorders first, so that they finish their files while the daemon still runs.
  local name pid
  for want in parecord paplay mic-level-watch pulseaudio; do
    while read -r name pid; do
      [[ $name == "$want" ]] && stop_pid "$pid" "$name"
    done <"$f"
  done
  rm -f "$f" "$dir/native"
}

do_start() {
  local seconds=60 call=()
  while [[ $# -gt 0 ]]; do
    case $1 in
      --seconds) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage; seconds=$2; shift 2 ;;
      --call) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage; call=(--call "$2"); shift 2 ;;
      *) usage ;;
    esac
  done
  [[ $(id -u) -eq 0 ]] || fail "the private PulseAudio daemon is started as root only"
  command -v pulseaudio >/dev/null || fail "no pulseaudio (Debian package pulseaudio)"
  command -v pactl >/dev/null || fail "no pactl/paplay/parecord (Debian package pulseaudio-utils)"
  # The daemon takes anonymous clients: its socket's folder is root's alone, so no other
  # local user reaches it.
  mkdir -p -m 700 "$dir"
  [[ -d $dir && ! -L $dir && -O $dir ]] || fail "$dir is not a folder of this user"
  chmod 700 "$dir"
  dir=$(cd "$dir" && pwd)
  [[ ! -f $(pids_file) ]] || fail "a room already runs in $dir (scripts/room.sh stop $dir)"
  (( ${#dir} < 90 )) || fail "folder path too long for a unix socket: $dir"

  cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=spk sink_properties=device.description=NullSpeaker
load-module module-null-sink sink_name=room sink_properties=device.description=Room
load-module module-null-sink sink_name=voice sink_properties=device.description=NearEndVoice
load-module module-remap-source master=room.monitor source_name=desk_mic source_properties=device.description=DeskMic
set-default-sink spk
set-default-source desk_mic
PA
  local server="unix:$dir/native"
  # Clients and daemon keep their cookie and state in the room folder, not in root's home.
  export HOME=$dir XDG_RUNTIME_DIR=$dir XDG_CONFIG_HOME=$dir PULSE_SERVER=$server
  : >"$(pids_file)"
  # On any failure from here on, what was started is stopped again.
  trap 'do_stop' ERR

  pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=false \
    --log-target="file:$dir/daemon.log" -F "$dir/default.pa" </dev/null >"$dir/daemon.out" 2>&1 &
  local pid=$! i up=
  echo "pulseaudio $pid" >>"$(pids_file)"
  for ((i = 0; i < 100; i++)); do
    pactl info >/dev/null 2>&1 && { up=1; break; }
    alive_as "$pid" pulseaudio || break
    sleep 0.1
  done
  if [[ -z $up ]]; then
    local why="did not answer within 10 s"
    if ! alive_as "$pid" pulseaudio; then
      local status=0
      wait "$pid" 2>/dev/null || status=$?
      why="ended at start (exit status $status)"
    fi
    do_stop
    tail -n 20 "$dir/daemon.out" "$dir/daemon.log" >&2 2>/dev/null || true
    fail "the daemon $why; see $dir/daemon.log"
  fi

  local mod input
  mod=$(pactl load-module module-loopback source=spk.monitor sink=room latency_msec=40 \
        source_dont_move=true sink_dont_move=true sink_input_properties=media.name=RoomEcho) ||
    { do_stop; fail "module-loopback did not load; see $dir/daemon.log"; }
  input=$(pactl list sink-inputs | awk -v m="$mod" '/^Sink Input #/ {id = substr($3, 2)} /Owner Module:/ && $3 == m {print id}')
  [[ -n $input ]] || { do_stop; fail "no sink input of the loopback module $mod"; }
  # -12 dB as a linear factor: the echo path of a desk, loud enough to need cancelling.
  pactl set-sink-input-volume "$input" 0.251189 || { do_stop; fail "cannot attenuate the loopback"; }

  pactl load-module module-loopback source=voice.monitor sink=room latency_msec=20 source_dont_move=true \
    sink_dont_move=true sink_input_properties=media.name=VoiceAtDesk >/dev/null ||
    { do_stop; fail "the voice's loopback did not load; see $dir/daemon.log"; }

  bash "$here/make-far-end.sh" "$dir/near-end.wav" --near --seconds $((seconds + 30)) "${call[@]}" 2>>"$dir/room.log" ||
    { do_stop; fail "cannot make the near-end signal; see $dir/room.log"; }

  # A null sink made while nothing plays into it renders ahead by its largest block (up to
  # 2 s): a recorder that starts on its monitor then gets its first sample that much later
  # than it began, and the whole room's timeline is off by it. Suspending and resuming each
  # sink restarts its clock at the latency its streams ask for.
  local s
  for s in spk room voice; do
    pactl suspend-sink "$s" 1 && pactl suspend-sink "$s" 0 || { do_stop; fail "cannot restart the clock of $s"; }
  done

  # When the recordings begin, in the clock the peer stamps its first packet with
  # (CLOCK_MONOTONIC): the report places the peer's recording by it.
  local started
  started=$(python3 -c 'import time; print(time.monotonic_ns())') || { do_stop; fail "python3 is missing"; }
  echo "{\"recorders_start_ns\": $started}" >"$dir/room.json"
  local dev file
  for pair in spk.monitor:speaker.wav room.monitor:mic.wav; do
    dev=${pair%%:*} file=${pair#*:}
    parecord --device="$dev" --rate=48000 --channels=1 --format=s16le --file-format=wav "$dir/$file" \
      </dev/null >>"$dir/room.log" 2>&1 &
    echo "parecord $!" >>"$(pids_file)"
  done
  # The level other programs (the engine) set on their own recording streams: the room's
  # recorders hear the microphone before it. One JSON line per change to mic-levels.jsonl.
  python3 -c '
import json, subprocess, sys, time
out = open(sys.argv[1], "a", buffering=1)
def snapshot():
    try:
        r = subprocess.run(["pactl", "-f", "json", "list", "source-outputs"], capture_output=True, text=True, timeout=5)
        items = json.loads(r.stdout or "[]")
    except (OSError, ValueError, subprocess.SubprocessError):
        return
    now = time.monotonic_ns()
    for o in items if isinstance(items, list) else []:
        props = o.get("properties") or {}
        vol = o.get("volume") or {}
        pct = [v.get("value_percent") for v in vol.values() if isinstance(v, dict)]
        out.write(json.dumps({"ns": now, "index": o.get("index"), "source": o.get("source"),
                              "binary": props.get("application.process.binary"), "volume": pct}) + "\n")
p = subprocess.Popen(["pactl", "subscribe"], stdout=subprocess.PIPE, text=True)
snapshot()
for line in p.stdout:
    if "source-output" in line:
        snapshot()
' "$dir/mic-levels.jsonl" mic-level-watch </dev/null >>"$dir/room.log" 2>&1 &
  echo "mic-level-watch $!" >>"$(pids_file)"
  # Without a call's schedule the user talks from the start, with pauses.
  ((${#call[@]})) || do_talk
  echo "PULSE_SERVER=$server"
}

# The user begins to talk (near-end.wav into the voice sink), at once or, with --after FILE,
# as soon as FILE holds a line beginning "CallPeer: first packet" (the call's first packet:
# a process waits for it, so that the voice starts within milliseconds of it). When the voice
# began (CLOCK_MONOTONIC ns, just before the player starts) goes to voice.json.
do_talk() {
  local after=
  while [[ $# -gt 0 ]]; do
    case $1 in
      --after) [[ $# -ge 2 ]] || usage; after=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  [[ -f $(pids_file) ]] || fail "no room runs in $dir"
  export HOME=$dir XDG_RUNTIME_DIR=$dir XDG_CONFIG_HOME=$dir PULSE_SERVER="unix:$dir/native"
  # The waiting process becomes the player (exec): its pid stays the player's, and its
  # command line names paplay from the start, so that "stop" finds it either way.
  python3 -c '
import json, os, sys, time
after, out, player = sys.argv[1], sys.argv[2], sys.argv[3:]
deadline = time.monotonic() + 900
while after and time.monotonic() < deadline:
    try:
        with open(after, errors="replace") as f:
            if any(l.startswith("CallPeer: first packet") for l in f):
                break
    except OSError:
        pass
    time.sleep(0.005)
else:
    if after:
        sys.exit(0)
with open(out, "w") as f:
    json.dump({"talk_start_ns": time.monotonic_ns()}, f)
os.execvp(player[0], player)
' "$after" "$dir/voice.json" paplay --device=voice "$dir/near-end.wav" </dev/null >>"$dir/room.log" 2>&1 &
  echo "paplay $!" >>"$(pids_file)"
}

# The headset's pair appears in the running room, with its recorders.
do_headset() {
  [[ -f $(pids_file) ]] || fail "no room runs in $dir"
  export HOME=$dir XDG_RUNTIME_DIR=$dir XDG_CONFIG_HOME=$dir PULSE_SERVER="unix:$dir/native"
  # When the headset appears (its first device), apart from when its recorders begin.
  local plugged
  plugged=$(python3 -c 'import time; print(time.monotonic_ns())')
  local m
  for m in "module-null-sink sink_name=hs_spk sink_properties=device.description=HeadsetSpeaker" \
           "module-null-sink sink_name=hs_air sink_properties=device.description=HeadsetPickup" \
           "module-remap-source master=hs_air.monitor source_name=hs_mic source_properties=device.description=HeadsetMic"; do
    # shellcheck disable=SC2086  # the module and its arguments
    pactl load-module $m >/dev/null || fail "cannot load $m; see $dir/daemon.log"
  done
  local leak
  # The restart below can leave a loopback far above its latency, which it would otherwise
  # drain only slowly by resampling: past 100 ms it jumps back at once.
  leak=$(pactl load-module module-loopback source=hs_spk.monitor sink=hs_air latency_msec=20 fast_adjust_threshold_msec=100 \
         source_dont_move=true sink_dont_move=true sink_input_properties=media.name=HeadsetLeak) ||
    fail "the headset's loopback did not load"
  pactl load-module module-loopback source=voice.monitor sink=hs_air latency_msec=20 fast_adjust_threshold_msec=100 \
    source_dont_move=true sink_dont_move=true sink_input_properties=media.name=VoiceAtHeadset >/dev/null ||
    fail "the voice's loopback to the headset did not load"
  # A null sink made while nothing plays into it renders ahead by its largest block (up to
  # 2 s) and only then follows the latency its streams ask for: a stream the engine opens on
  # it in that time gets its first frame that late, which a real headset never does.
  # Suspending and resuming it restarts its clock at the latency its loopbacks ask for.
  local s
  for s in hs_spk hs_air; do
    pactl suspend-sink "$s" 1 && pactl suspend-sink "$s" 0 || fail "cannot restart the clock of $s"
  done
  local input
  input=$(pactl list sink-inputs | awk -v m="$leak" '/^Sink Input #/ {id = substr($3, 2)} /Owner Module:/ && $3 == m {print id}')
  [[ -n $input ]] || fail "no sink input of the headset's loopback $leak"
  # -30 dB: a headset's speaker leaks little into its microphone.
  pactl set-sink-input-volume "$input" 0.031623 || fail "cannot attenuate the headset's loopback"
  local started
  started=$(python3 -c 'import time; print(time.monotonic_ns())')
  echo "{\"plugged_in_ns\": $plugged, \"recorders_start_ns\": $started}" >"$dir/headset.json"
  local dev file
  for pair in hs_spk.monitor:headset-speaker.wav hs_air.monitor:headset-mic.wav; do
    dev=${pair%%:*} file=${pair#*:}
    parecord --device="$dev" --rate=48000 --channels=1 --format=s16le --file-format=wav "$dir/$file" \
      </dev/null >>"$dir/room.log" 2>&1 &
    echo "parecord $!" >>"$(pids_file)"
  done
}

case $cmd in
  start) do_start "$@" ;;
  talk) dir=$(cd "$dir" 2>/dev/null && pwd) || fail "no folder $dir"; do_talk "$@" ;;
  headset) [[ $# -eq 0 ]] || usage; dir=$(cd "$dir" 2>/dev/null && pwd) || fail "no folder $2"; do_headset ;;
  stop) [[ $# -eq 0 ]] || usage; dir=$(cd "$dir" 2>/dev/null && pwd) || fail "no folder $2"; do_stop ;;
  *) usage ;;
esac
