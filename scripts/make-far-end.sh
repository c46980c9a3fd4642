#!/usr/bin/env bash
# Makes the test call's signals as 16-bit mono WAV files: speech from espeak-ng with pauses
# between the sentences, or tone bursts with the same pauses when espeak-ng is missing.
#   scripts/make-far-end.sh OUT.wav [--near] [--seconds N] [--call S]
# The far end (default) and the near end (--near) differ in voice, text and rhythm, so the
# call's report can tell them apart. The file is at least N seconds long (default 20).
# --call S: the talk follows the schedule of an S-second test call instead, both files
# starting at the call's first packet, so that each side talks alone on each device pair:
#   first half (the desk's pair): far end from 0.2 s (4.4 s, across the canceller's first
#     2 s), then near end and far end alternating until 1.3 s before the headset is plugged
#     in (S/2 - 1 s)
#   nobody from there until the headset is selected (S/2, the ring test just before it),
#     the new pair has settled and the in-band digits (S/2 + 2 s) have played: a user does
#     not talk while the keys sound, and the engine's own player is no echo to judge the
#     canceller by
#   second half (the headset's pair): from S/2 + 3.1 s far end, then near end, alternating
#     until S - 0.4 s
set -euo pipefail

usage() { echo "usage: $0 OUT.wav [--near] [--seconds N]" >&2; exit 2; }
[[ $# -ge 1 ]] || usage
out=$1; shift
side=far seconds=20 call=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --near) side=near; shift ;;
    --seconds) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage; seconds=$2; shift 2 ;;
    --call) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage; call=$2; shift 2 ;;
    *) usage ;;
  esac
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [[ $side == far ]]; then
  voice=en-us pitch=40 pause_ms=1500 tone_hz=500
  sentences=("Hello, this is the far end of the test call."
             "The engine should play this voice on the speaker."
             "What comes back from the room must not carry it as echo."
             "One more sentence, then a pause, and it starts again.")
else
  # Short remarks with long pauses: every few seconds the far end talks alone, which is
  # where the call's echo is measured.
  voice=en-gb+f3 pitch=70 pause_ms=4000 tone_hz=1100
  sentences=("Good morning from the near end."
             "I am the user at the desk."
             "Short remarks, long pauses.")
fi

parts=()
if command -v espeak-ng >/dev/null 2>&1; then
  i=0
  for s in "${sentences[@]}"; do
    espeak-ng -v "$voice" -p "$pitch" -s 150 -w "$tmp/$i.wav" "$s"
    parts+=("$tmp/$i.wav"); i=$((i + 1))
  done
else
  echo "make-far-end: espeak-ng missing, using $tone_hz Hz tone bursts" >&2
fi

# Joins the parts with pauses until the length is reached (tone bursts without parts).
python3 - "$out" "$seconds" "$pause_ms" "$tone_hz" "$side" "$call" "${parts[@]}" <<'PY'
import math, struct, sys, wave
out, seconds, pause_ms, tone_hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
side, call = sys.argv[5], int(sys.argv[6])
parts = sys.argv[7:]
rate, chunks = 16000, []
for p in parts:
    with wave.open(p, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            sys.exit("make-far-end: unexpected espeak-ng output format")
        rate = w.getframerate()
        chunks.append(w.readframes(w.getnframes()))
if not chunks:
    n = int(rate * 0.8)
    chunks = [b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * tone_hz * k / rate)
                                              * min(1.0, k / 160, (n - k) / 160))) for k in range(n))]

def windows(s):
    """Who talks when in an s-second call, as (side, start, end) in seconds."""
    far_s, near_s, gap_s = 2.4, 2.0, 0.3
    def alternate(a, b, first, first_len=None):
        out, who = [], first
        while b - a >= 0.6:
            end = min(b, a + (first_len if first_len and not out else far_s if who == "far" else near_s))
            out.append((who, a, end))
            a, who = end + gap_s, "near" if who == "far" else "far"
        return out
    half = s / 2.0
    return alternate(0.2, half - 1.3, "far", 4.4) + alternate(half + 3.1, s - 0.4, "far")

if call:
    # Sentences fill each of this side's windows; the last one is cut to fit, faded out.
    total = max(seconds, call) * rate
    buf = bytearray(total * 2)
    i = 0
    for who, a, b in windows(call):
        if who != side:
            continue
        pos, end = int(a * rate), min(total, int(b * rate))
        while end - pos >= rate // 2:
            c = chunks[i % len(chunks)]
            i += 1
            n = min(len(c) // 2, end - pos)
            samples = list(struct.unpack("<%dh" % n, c[:2 * n]))
            fade = min(n, rate // 50)
            for k in range(fade):
                samples[n - 1 - k] = int(samples[n - 1 - k] * k / fade)
            buf[2 * pos:2 * (pos + n)] = struct.pack("<%dh" % n, *samples)
            pos += n + rate * 3 // 10
    data = bytes(buf)
else:
    pause = b"\0\0" * (rate * pause_ms // 1000)
    data, i = b"", 0
    while len(data) < seconds * rate * 2:
        data += chunks[i % len(chunks)] + pause
        i += 1
with wave.open(out, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(data)
PY
