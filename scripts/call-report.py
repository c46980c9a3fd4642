#!/usr/bin/python3
"""The test call's figures, from its recordings.

    scripts/call-report.py OUT [--plot PNG] [--json FILE]

Reads, in the output folder OUT:
    far-end.wav        what the RTP peer sent (looped)
    sent.wav           what the peer received from the engine, on the engine's RTP timeline
    peer.json          the peer's counts (packets, loss, digits, first packet time)
    room/near-end.wav  the user's voice played into the room
    room/speaker.wav   the engine's speaker (spk.monitor)
    room/mic.wav       what the engine's microphone heard (room.monitor: near end + echo)
    room/room.json     optional: "recorders_start_ns", when the room's recordings began
                       (without a room folder, a call on the user's own sound server, the
                       room's figures are n/a)
    softphone.json     optional: "stream_start_ns", when the stream start request left
Prints a table, writes OUT/call.png (the four signals) and OUT/report.json (the figures).
The recordings start at different moments, so each is placed on the microphone's timeline
by cross-correlating its level envelope with the microphone's.
Exit 0; 2 when an input is missing or unreadable; 3 when matplotlib is missing (the table
and the JSON are still written).
"""

import argparse
import json
import os
import sys
import wave

try:
    import numpy as np
except ImportError:
    # A Python on PATH (pyenv, venv) may lack Debian's numpy; Debian's own has it.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("call-report: numpy is missing (Debian package python3-numpy)")

FRAME_S = 0.01          # envelope frame
POWER_FLOOR = 1e-10     # -100 dBFS: digital silence
ACTIVE_BELOW_PEAK_DB = 30.0
SILENT_DBFS = -60.0


class InputError(Exception):
    pass


def read_wav(path):
    """Mono float samples in [-1, 1) and the rate (first channel of a multi-channel file)."""
    try:
        with wave.open(path, "rb") as w:
            if w.getsampwidth() != 2:
                raise InputError(f"{path}: not 16-bit PCM")
            rate, ch = w.getframerate(), w.getnchannels()
            data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    except (OSError, EOFError, wave.Error) as e:
        raise InputError(f"{path}: {e}")
    return data[::ch].astype(np.float64) / 32768.0, rate


def read_json(path, required=True):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        if required:
            raise InputError(f"{path}: missing")
        return None
    except (OSError, ValueError) as e:
        raise InputError(f"{path}: {e}")


def frame_power(x, rate):
    """Mean power per FRAME_S frame."""
    n = max(1, int(round(rate * FRAME_S)))
    frames = len(x) // n
    if frames == 0:
        return np.zeros(0)
    return np.mean(x[: frames * n].reshape(frames, n) ** 2, axis=1)


def db(p):
    return 10.0 * np.log10(np.maximum(p, POWER_FLOOR))


def lag_frames(ref, x, max_lag=None, in_db=False, around=0):
    """Offset k (frames) that best places x on ref's timeline: x[i] lines up with ref[i + k].
    Compares level envelopes: in dB where a quiet echo must weigh as much as a loud voice,
    else in amplitude, where the loudest shared signal leads."""
    if len(ref) < 2 or len(x) < 2:
        return None
    a = db(ref) if in_db else np.sqrt(ref)
    b = db(x) if in_db else np.sqrt(x)
    a = a - np.mean(a)
    b = b - np.mean(b)
    if not np.any(a) or not np.any(b):
        return None
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    c = np.fft.irfft(np.fft.rfft(a, n) * np.conj(np.fft.rfft(b, n)), n)
    lags = np.arange(n)
    lags[lags >= n // 2] -= n
    if max_lag is not None:
        c[np.abs(lags - around) > max_lag] = -np.inf
    return int(lags[int(np.argmax(c))])


def place(p, k, length):
    """Frames of p moved by k onto a timeline of `length` frames; NaN where p has nothing."""
    out = np.full(length, np.nan)
    if k is None:
        return out
    lo, hi = max(0, k), min(length, k + len(p))
    if lo < hi:
        out[lo:hi] = p[lo - k: hi - k]
    return out


def erode(mask, frames):
    """True only where mask holds for `frames` frames on either side too."""
    out = mask.copy()
    for s in range(1, frames + 1):
        out[s:] &= mask[:-s]
        out[:-s] &= mask[s:]
        out[:s] = False
        out[-s:] = False
    return out


def dilate(mask, frames):
    """True where mask holds within `frames` frames."""
    return ~erode(~mask, frames)


def refine_lag(ref, x, around, use, max_lag):
    """The lag within max_lag of `around` that best lines x up with ref (amplitude
    envelopes), counting only the frames of ref's timeline where `use` holds."""
    a = np.sqrt(ref)
    best, best_c = around, -np.inf
    for k in range(around - max_lag, around + max_lag + 1):
        lo, hi = max(0, k), min(len(a), k + len(x))
        if hi - lo < 10:
            continue
        m = use[lo:hi]
        if np.count_nonzero(m) < 10:
            continue
        u, v = a[lo:hi][m], np.sqrt(x[lo - k: hi - k][m])
        u, v = u - np.mean(u), v - np.mean(v)
        d = np.sqrt(np.dot(u, u) * np.dot(v, v))
        c = np.dot(u, v) / d if d > 0 else -np.inf
        if c > best_c:
            best, best_c = k, c
    return best


def far_only_on_speaker(far_on, spk_on, margin_db=6.0):
    """Frames where the far end is active and the speaker is no louder than the far end
    through the playback path's own gain (the median speaker-to-far-end level difference)."""
    far_db = db(np.nan_to_num(far_on, nan=0.0))
    spk_db = db(np.nan_to_num(spk_on, nan=0.0))
    if not np.any(far_on > POWER_FLOOR):
        return np.zeros(len(far_on), dtype=bool)
    far_active = far_db > np.max(far_db) - ACTIVE_BELOW_PEAK_DB
    both = far_active & (spk_db > SILENT_DBFS)
    if not np.any(both):
        return np.zeros(len(far_on), dtype=bool)
    gain = float(np.median(spk_db[both] - far_db[both]))
    return far_active & (spk_db <= far_db + gain + margin_db)


def analyse(out_dir):
    room = os.path.join(out_dir, "room")
    far, far_rate = read_wav(os.path.join(out_dir, "far-end.wav"))
    sent, sent_rate = read_wav(os.path.join(out_dir, "sent.wav"))
    peer = read_json(os.path.join(out_dir, "peer.json"))
    phone = read_json(os.path.join(out_dir, "softphone.json"), required=False) or {}
    # A call on the user's own sound server has no room: its figures are then n/a.
    has_room = os.path.isdir(room)
    room_info = (read_json(os.path.join(room, "room.json"), required=False) if has_room else None) or {}
    silent = (np.zeros(0), 48000)
    near, near_rate = read_wav(os.path.join(room, "near-end.wav")) if has_room else silent
    spk, spk_rate = read_wav(os.path.join(room, "speaker.wav")) if has_room else silent
    mic, mic_rate = read_wav(os.path.join(room, "mic.wav")) if has_room else silent

    p_spk = frame_power(spk, spk_rate)
    p_near = frame_power(near, near_rate)
    p_sent = frame_power(sent, sent_rate)
    # The microphone's timeline; without a room, the sent signal's own.
    p_mic = frame_power(mic, mic_rate) if has_room else p_sent
    # The peer loops its file: enough copies to cover the call.
    reps = 1 + (len(p_mic) // max(1, len(frame_power(far, far_rate))))
    p_far = frame_power(np.tile(far, reps) if len(far) else far, far_rate)

    n = len(p_mic)
    # The room's recorders and its near-end player start within moments of each other: the
    # speaker is found by its echo in the microphone (quiet, so compared in dB), the near end
    # as the microphone's loudest part. The sent signal carries the near end, not the echo,
    # so it is found against the near end as placed, wherever the call began.
    k_spk = lag_frames(p_mic, p_spk, max_lag=int(1.0 / FRAME_S), in_db=True)
    k_near = lag_frames(p_mic, p_near, max_lag=int(3.0 / FRAME_S))
    spk_on = place(p_spk, k_spk, n)
    near_on = place(p_near, k_near, n)
    k_far = lag_frames(p_spk, p_far, in_db=True)
    far_on = place(p_far, None if k_far is None or k_spk is None else k_far + k_spk, n)
    # The engine sends the near end (through the microphone) and its own players (test
    # sound, DTMF player), which the speaker plays too: the sent signal is placed against
    # both, or a loud test sound drags it away from the near end.
    spk_frames = np.nan_to_num(spk_on)
    players = np.where(~far_only_on_speaker(far_on, spk_on) & (db(spk_frames) > SILENT_DBFS), spk_frames, 0.0)
    sent_ref = np.nan_to_num(near_on) + players
    # The clocks say roughly where: the peer's first packet against the recorders' start.
    first, rec = peer.get("first_packet_ns"), room_info.get("recorders_start_ns")
    if first is not None and rec is not None:
        guess = int(round((first - rec) / 1e9 / FRAME_S))
        k_sent = lag_frames(sent_ref, p_sent, max_lag=int(1.0 / FRAME_S), around=guess)
    else:
        k_sent = lag_frames(sent_ref, p_sent) if has_room else 0
    # The players reach the call before the speaker plays them, the near end after the
    # microphone hears it: away from the players, the near end alone settles the last frames.
    if k_sent is not None and has_room and np.any(players > 0):
        k_sent = refine_lag(np.nan_to_num(near_on), p_sent, k_sent, ~dilate(players > 0, 30), int(0.15 / FRAME_S))
    sent_on = place(p_sent, k_sent, n)
    if not has_room:
        far_on = place(p_far, 0, n)

    fig = {
        "codec": peer.get("codec"),
        "packets_peer_to_engine": peer.get("packets_sent"),
        "packets_engine_to_peer": peer.get("packets_received"),
        "lost": peer.get("lost"),
        "loss_percent": peer.get("loss_percent"),
        "rfc2833_digits": peer.get("rfc2833_digits"),
        "inband_digits": peer.get("inband_digits"),
        "far_end_level_dbfs": None,
        "echo_at_mic_dbfs": None,
        "echo_in_sent_dbfs": None,
        "echo_suppression_db": None,
        "far_end_only_seconds": 0.0,
        "time_to_first_packet_ms": None,
        # Where each recording starts on the microphone's timeline (seconds).
        "offsets_s": {name: None if k is None else round(k * FRAME_S, 2)
                      for name, k in (("speaker", k_spk), ("near_end", k_near), ("sent", k_sent))},
    }

    if len(p_spk) and np.any(p_spk > POWER_FLOOR):
        peak = np.max(db(p_spk))
        loud = db(p_spk) > peak - ACTIVE_BELOW_PEAK_DB
        fig["far_end_level_dbfs"] = round(float(db(np.mean(p_spk[loud]))), 1)

        # Far end only: the speaker plays and the near end is silent, both for a few frames
        # around (the echo path's delay, speech onsets), and the sent signal covers it.
        spk_loud = np.nan_to_num(db(np.nan_to_num(spk_on)) > peak - ACTIVE_BELOW_PEAK_DB).astype(bool)
        near_silent = (db(np.nan_to_num(near_on, nan=1.0)) < SILENT_DBFS) & ~np.isnan(near_on)
        # The speaker also plays the engine's own players (test sound, DTMF player), which
        # the engine sends into the call as well, past the canceller: only frames where the
        # speaker carries the far end and nothing louder count as echo, well clear of the
        # players (they reach the call a speaker's latency before the speaker plays them).
        far_only = far_only_on_speaker(far_on, spk_on)
        player = dilate(erode(spk_loud & ~far_only, 3), 30)
        fe_only = erode(spk_loud, 5) & erode(near_silent, 5) & erode(far_only, 5) & ~player & ~np.isnan(sent_on)
        if np.count_nonzero(fe_only) >= 10:
            echo = float(db(np.mean(p_mic[fe_only])))
            resid = float(db(np.mean(sent_on[fe_only])))
            fig["echo_at_mic_dbfs"] = round(echo, 1)
            fig["echo_in_sent_dbfs"] = round(resid, 1)
            fig["echo_suppression_db"] = round(echo - resid, 1)
            fig["far_end_only_seconds"] = round(np.count_nonzero(fe_only) * FRAME_S, 2)

    first, start = peer.get("first_packet_ns"), phone.get("stream_start_ns")
    if first is not None and start is not None:
        fig["time_to_first_packet_ms"] = round((first - start) / 1e6, 1)

    signals = {
        "far end": (far_on, "sent by the peer"),
        "near end": (near_on, "played into the room"),
        "speaker": (spk_on, "engine's speaker"),
        "sent": (sent_on, "engine's RTP, received by the peer"),
    }
    return fig, signals


def table(fig):
    def v(x, unit="", fmt="{}"):
        return "n/a" if x is None else fmt.format(x) + unit

    rows = [
        ("codec", v(fig["codec"])),
        ("packets peer -> engine", v(fig["packets_peer_to_engine"])),
        ("packets engine -> peer", v(fig["packets_engine_to_peer"])),
        ("loss engine -> peer", f'{v(fig["lost"])} ({v(fig["loss_percent"], " %", "{:.1f}")})'),
        ("DTMF seen by the peer", f'RFC 2833 "{fig["rfc2833_digits"] or ""}", in-band "{fig["inband_digits"] or ""}"'),
        ("far-end level played", v(fig["far_end_level_dbfs"], " dBFS")),
        ("echo suppression", v(fig["echo_suppression_db"], " dB") +
         (f' (echo at mic {fig["echo_at_mic_dbfs"]} dBFS, in sent {fig["echo_in_sent_dbfs"]} dBFS,'
          f' over {fig["far_end_only_seconds"]} s of far end only)' if fig["echo_suppression_db"] is not None else "")),
        ("time to first packet", v(fig["time_to_first_packet_ms"], " ms")),
    ]
    w = max(len(r[0]) for r in rows)
    return "\n".join(f"{name:<{w}}  {value}" for name, value in rows)


def plot(signals, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    f, axes = plt.subplots(len(signals), 1, sharex=True, figsize=(11, 7))
    for ax, (name, (p, what)) in zip(axes, signals.items()):
        t = np.arange(len(p)) * FRAME_S
        ax.plot(t, db(np.nan_to_num(p, nan=0.0)), linewidth=0.6)
        ax.set_ylim(-100, 0)
        ax.set_ylabel("dBFS")
        ax.set_title(f"{name}: {what}", fontsize=9, loc="left")
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("seconds (microphone's timeline)")
    f.tight_layout()
    f.savefig(path, dpi=100)
    plt.close(f)


def main():
    ap = argparse.ArgumentParser(description="The test call's figures from its recordings.")
    ap.add_argument("out", help="the call's output folder")
    ap.add_argument("--plot", help="PNG to write (default OUT/call.png)")
    ap.add_argument("--json", help="figures as JSON (default OUT/report.json)")
    a = ap.parse_args()
    try:
        fig, signals = analyse(a.out)
    except InputError as e:
        print(f"call-report: {e}", file=sys.stderr)
        return 2
    print(table(fig))
    with open(a.json or os.path.join(a.out, "report.json"), "w") as f:
        json.dump(fig, f, indent=2)
        f.write("\n")
    try:
        plot(signals, a.plot or os.path.join(a.out, "call.png"))
    except ImportError:
        print("call-report: no plot, matplotlib is missing (Debian package python3-matplotlib)", file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
