#!/usr/bin/env bash
# The simulated room: start gives a daemon whose microphone hears the speaker about 12 dB
# down, the recordings hold it, and stop leaves none of the room's processes behind.
#   room_test.sh path/to/room.sh
# Exit 77 (skip) where the room cannot run: not root, no PulseAudio, no numpy.
set -u
room=$1
[[ $(id -u) -eq 0 ]] || { echo "skipped: the room's daemon runs as root only"; exit 77; }
command -v pulseaudio >/dev/null && command -v paplay >/dev/null ||
  { echo "skipped: no pulseaudio/pulseaudio-utils"; exit 77; }
/usr/bin/python3 -c "import numpy" 2>/dev/null || { echo "skipped: no python3-numpy"; exit 77; }

dir=$(mktemp -d /tmp/room-test-XXXXXX)
# Open as a folder made with the usual mask would be: start must close it.
chmod 755 "$dir"
fail() { echo "FAIL: $*"; bash "$room" stop "$dir" >/dev/null 2>&1; cat "$dir/daemon.log" 2>/dev/null | tail -5; rm -rf "$dir"; exit 1; }

out=$(timeout 60 bash "$room" start "$dir" --seconds 10) || fail "start failed"
[[ $out == "PULSE_SERVER=unix:$dir/native" ]] || fail "start printed '$out'"
# The daemon takes anonymous clients: its socket's folder must be root's alone.
[[ $(stat -c %a "$dir") == 700 ]] || fail "the socket's folder has mode $(stat -c %a "$dir"), not 700"
pids=$(awk '{print $2}' "$dir/room.pids")
# The daemon, two recorders, the watcher of the streams' levels and the talker.
[[ $(wc -w <<<"$pids") -eq 5 ]] || fail "expected 5 processes, got: $(echo $pids)"
timeout 60 bash "$room" start "$dir" >/dev/null 2>&1 && fail "a second start in the same folder succeeded"

export PULSE_SERVER=unix:$dir/native HOME=$dir
[[ $(pactl get-default-source) == desk_mic ]] || fail "default source is $(pactl get-default-source)"
# The microphone is a real source over the room's monitor: a monitor is no microphone to the engine.
desk=$(pactl list sources | awk '/^Source #/ {keep = 0} /Name: desk_mic$/ {keep = 1} keep')
grep -q 'Monitor of Sink: n/a' <<<"$desk" || fail "desk_mic is a sink's monitor"
grep -q 'device.master_device = "room.monitor"' <<<"$desk" || fail "desk_mic is not over room.monitor"
[[ $(pactl get-default-sink) == spk ]] || fail "default sink is $(pactl get-default-sink)"
# The echo path: the loopback into the room at -12 dB.
pactl list sink-inputs | grep -B20 'media.name = "RoomEcho"' | grep -q -- '-12.00 dB' ||
  fail "no loopback into the room at -12 dB"
# 1.5 s of a 2 kHz tone on the engine's speaker.
/usr/bin/python3 - "$dir/tone.wav" <<'PY'
import sys, wave, numpy as np
t = np.arange(int(1.5 * 48000)) / 48000
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes((0.5 * 32767 * np.sin(2 * np.pi * 2000 * t)).astype("<i2").tobytes())
PY
timeout 20 paplay --device=spk "$dir/tone.wav" || fail "paplay on spk failed"
sleep 0.5

stop_ns=$(/usr/bin/python3 -c 'import time; print(time.monotonic_ns())')
timeout 60 bash "$room" stop "$dir" || fail "stop failed"
for p in $pids; do
  [[ -d /proc/$p ]] && [[ $(cut -d' ' -f3 "/proc/$p/stat") != Z ]] && fail "process $p still runs"
done
[[ -e $dir/room.pids || -e $dir/native ]] && fail "stop left its pid list or socket"
grep -q '"recorders_start_ns": [0-9]' "$dir/room.json" || fail "no recorders' start time in room.json"
# The report places every event by that time: the recordings must begin then, and hold the
# room's sound up to the stop, give or take the recorders' latency.
/usr/bin/python3 - "$dir" "$stop_ns" <<'PY' || fail "the recordings do not span the room's timeline"
import json, sys, wave
d, stop_ns = sys.argv[1], int(sys.argv[2])
start_ns = json.load(open(d + "/room.json"))["recorders_start_ns"]
for name in ("speaker", "mic"):
    with wave.open(f"{d}/{name}.wav") as w:
        held = w.getnframes() / w.getframerate()
    wall = (stop_ns - start_ns) / 1e9
    print(f"{name}.wav holds {held:.2f} s of the {wall:.2f} s from its start to the stop")
    if held < wall - 0.3:
        sys.exit(1)
PY

# The tone's level at 2 kHz in each recording: the microphone hears it as echo, attenuated
# (the near end talks meanwhile, but not in that one narrow band). The exact -12 dB is the
# loopback's volume, checked above: on a loaded machine the loopback underruns now and then,
# which costs the recording some level.
/usr/bin/python3 - "$dir" <<'PY' || fail "levels"
import sys, wave, numpy as np
def band_db(path):
    with wave.open(path) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float) / 32768
        rate = w.getframerate()
    n = rate // 10
    best = -200.0
    for i in range(0, len(x) - n, n):
        spectrum = np.abs(np.fft.rfft(x[i:i + n] * np.hanning(n)))
        best = max(best, 20 * np.log10(spectrum[int(2000 * n / rate)] + 1e-12))
    return best
d = sys.argv[1]
spk, mic = band_db(d + "/speaker.wav"), band_db(d + "/mic.wav")
print(f"tone at speaker {spk:.1f} dB, at mic {mic:.1f} dB")
sys.exit(0 if 9.0 < spk - mic < 30.0 else 1)
PY
rm -rf "$dir"

# A daemon that ends at once is told apart from one that does not answer, with its status.
fake=$(mktemp -d /tmp/room-test-XXXXXX)
dir=$fake/room
printf '#!/bin/sh\nexit 3\n' >"$fake/pulseaudio"
chmod +x "$fake/pulseaudio"
err=$(PATH=$fake:$PATH timeout 60 bash "$room" start "$dir" --seconds 5 2>&1) && fail "a start succeeded without a daemon"
grep -q 'the daemon ended at start (exit status 3)' <<<"$err" || fail "the daemon's end was reported as: $err"
[[ -e $dir/room.pids ]] && fail "a failed start left its pid list"
rm -rf "$fake"
echo "room: ok"
