#!/usr/bin/python3
"""The test call's figures, from its recordings.

    scripts/call-report.py OUT [--plot PNG] [--json FILE] [--verdict]

Reads, in the output folder OUT:
    far-end.wav        what the RTP peer sent (looped from its first packet on)
    sent.wav           what the peer received from the engine, on the engine's RTP timeline
    peer.json          the peer's counts (packets, loss, digits, first packet time, RTP gaps)
    room/near-end.wav  the user's voice played into the room
    room/speaker.wav   the engine's speaker (spk.monitor)
    room/mic.wav       what the engine's microphone heard (room.monitor, under desk_mic: near end + echo)
    room/room.json     optional: "recorders_start_ns", when the room's recordings began
                       (without a room folder, a call on the user's own sound server, the
                       room's figures are n/a)
    room/headset-speaker.wav, room/headset-mic.wav, room/headset.json
                       optional: the headset plugged in during the call, and when
    softphone.json     optional: when the softphone sent StreamStartData, StreamStopData,
                       DtmfData and the device switch, and the digits it asked for
Prints a table and a verdict line per check with its bound, writes OUT/call.png (the signals
on the call's own timeline, StreamStartData to StreamStopData) and OUT/report.json.
The room's recordings are placed by cross-correlating level envelopes with the microphone's;
the peer's by its clock (the far end starts when it sent its first packet).
Echo suppression is measured where the far end talks alone, for the call's first 2 s (the
canceller converging) apart from the rest and per device pair; where the sent signal is at
the report's floor (-100 dBFS) it is a lower bound ("at least").
Exit 0; with --verdict 1 when a check fails; 2 when an input is missing or unreadable; 3 when
matplotlib is missing (the table and the JSON are still written).
"""

import argparse
import json
import math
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
KEY_TONE_SHARE = 0.6    # a frame whose DTMF row and column tones carry this much is a key
POWER_FLOOR = 1e-10     # -100 dBFS: digital silence
FLOOR_DBFS = -100.0
ACTIVE_BELOW_PEAK_DB = 30.0
SILENT_DBFS = -60.0
# A sent signal within this much of the floor is taken as at the floor.
AT_FLOOR_DB = 3.0
# Fewer frames than this measure nothing.
MIN_FRAMES = 20
# The canceller converges in the call's first seconds: measured apart.
CALL_START_S = 2.0
# The peer reports stretches without packets from this length on.
GAP_FLOOR_MS = 60.0
# The peer's own send timer late by this much counts as an overrun: the machine did not run
# the peer on time (its sends take well under a millisecond).
PEER_LATE_MS = 5.0

# The verdict's bounds.
MAX_LOSS_PERCENT = 1.0
NEAR_END_TOLERANCE_DB = 6.0
MIN_ECHO_SUPPRESSION_DB = 30.0
MAX_FIRST_PACKET_MS = 100.0
SWITCH_BOUND_MS = 300.0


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


def key_tone_share(x, rate):
    """Per FRAME_S frame, the share of its energy that its strongest DTMF row and column
    tones carry: near 1 where a key plays, low for a voice."""
    n = max(1, int(round(rate * FRAME_S)))
    frames = len(x) // n
    if frames == 0:
        return np.zeros(0)
    blocks = x[: frames * n].reshape(frames, n)
    t = np.arange(n) / rate
    energy = np.sum(blocks ** 2, axis=1)

    def strongest(freqs):
        best = np.zeros(frames)
        for f in freqs:
            # |sum x e^{-jwt}|^2: a sine of amplitude A over the block gives A^2 n^2 / 4.
            p = np.abs(blocks @ np.exp(-2j * np.pi * f * t)) ** 2
            best = np.maximum(best, p)
        return best

    share = (strongest((697, 770, 852, 941)) + strongest((1209, 1336, 1477, 1633))) / np.maximum(energy * n / 2, 1e-20)
    return np.where(energy > 0, share, 0.0)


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
    # Index i is the lag i up to ref's length and i - n past it (x starting before ref): a
    # halfway split would fold a long ref's late lags (a room recording long before the call)
    # into negative ones.
    lags = np.arange(n)
    lags[lags >= len(a)] -= n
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


def far_only_on_speaker(far_on, spk_on, margin_db=6.0, slack=10):
    """Frames where the far end is active and the speaker is no louder than the far end
    through the playback path's own gain (the median speaker-to-far-end level difference)."""
    far_db = db(np.nan_to_num(far_on, nan=0.0))
    spk_db = db(np.nan_to_num(spk_on, nan=0.0))
    if not np.any(np.nan_to_num(far_on) > POWER_FLOOR):
        return np.zeros(len(far_on), dtype=bool)
    far_active = far_db > np.max(far_db) - ACTIVE_BELOW_PEAK_DB
    both = far_active & (spk_db > SILENT_DBFS)
    if not np.any(both):
        return np.zeros(len(far_on), dtype=bool)
    gain = float(np.median(spk_db[both] - far_db[both]))
    # The far end's level at the frame or within slack frames of it: its placement on the
    # speaker's timeline is good to a few frames only (the playback delay drifts as the
    # jitter buffer adapts), and between syllables a few frames decide between loud and quiet.
    near_max = far_db.copy()
    for k in range(1, slack + 1):
        near_max[k:] = np.maximum(near_max[k:], far_db[:-k])
        near_max[:-k] = np.maximum(near_max[:-k], far_db[k:])
    return dilate(far_active, slack) & (spk_db <= near_max + gain + margin_db)


def wave_delay_ms(spk, mic, rate, max_s=0.5, limit_s=30.0):
    """The echo path's delay at sample resolution: the lag (0 to max_s) at which the speaker's
    waveform best matches the microphone's; None where the speaker is silent."""
    playing = np.flatnonzero(spk)
    if not len(playing):
        return None
    # From where the speaker begins to play: the room's recordings start well before the call.
    s0 = int(playing[0])
    spk, mic = spk[s0:], mic[s0:]
    n = min(len(spk), len(mic), int(limit_s * rate))
    if n < rate:
        return None
    a, b = mic[:n] - np.mean(mic[:n]), spk[:n] - np.mean(spk[:n])
    size = 1 << int(np.ceil(np.log2(2 * n)))
    c = np.fft.irfft(np.fft.rfft(a, size) * np.conj(np.fft.rfft(b, size)), size)
    hi = int(max_s * rate)
    return round(float(np.argmax(c[: hi + 1])) * 1000.0 / rate, 1)


def compose(before, after, cut):
    """before up to frame `cut`, after from there on."""
    if cut is None:
        return before
    out = before.copy()
    out[max(0, cut):] = after[max(0, cut):]
    return out


def runs(mask, min_frames=1):
    """(first, end) frame pairs of the stretches where mask holds."""
    out, i, n = [], 0, len(mask)
    while i < n:
        if mask[i]:
            j = i
            while j < n and mask[j]:
                j += 1
            if j - i >= min_frames:
                out.append((i, j))
            i = j
        else:
            i += 1
    return out


def echo_figure(mask, p_mic, sent_on):
    """Echo at the microphone against what is left of it in the sent signal, over the frames
    of mask. A sent signal at the report's floor bounds the suppression from below only."""
    if np.count_nonzero(mask) < MIN_FRAMES:
        return None
    echo = float(db(np.mean(p_mic[mask])))
    resid = float(db(np.mean(sent_on[mask])))
    at_floor = resid <= FLOOR_DBFS + AT_FLOOR_DB
    return {"echo_at_mic_dbfs": round(echo, 1), "echo_in_sent_dbfs": round(resid, 1),
            "suppression_db": round(echo - max(resid, FLOOR_DBFS), 1), "at_least": bool(at_floor),
            "seconds": round(np.count_nonzero(mask) * FRAME_S, 2)}


def engine_mic_level(room, frame_at, n):
    """The engine's own recording stream's volume (percent) per frame, from the room's log of
    stream volumes (mic-levels.jsonl); None without one. PulseAudio's percent is cubic."""
    path = os.path.join(room, "mic-levels.jsonl")
    if not os.path.exists(path):
        return None
    steps = []
    with open(path, errors="replace") as f:
        for line in f:
            try:
                e = json.loads(line)
                if e.get("binary") != "Sonorel" or not e.get("volume"):
                    continue
                steps.append((int(e["ns"]), float(str(e["volume"][0]).rstrip("%"))))
            except (ValueError, TypeError, KeyError):
                continue
    if not steps:
        return None
    out = np.full(n, np.nan)
    for ns, pct in sorted(steps):
        k = frame_at(ns)
        if k is not None and k < n:
            out[max(0, k):] = pct
    return out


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
    # The headset plugged in during the call, when it was.
    hs_info = (read_json(os.path.join(room, "headset.json"), required=False) if has_room else None) or {}
    has_headset = bool(hs_info) and os.path.exists(os.path.join(room, "headset-mic.wav"))
    hspk, hspk_rate = read_wav(os.path.join(room, "headset-speaker.wav")) if has_headset else silent
    hmic, hmic_rate = read_wav(os.path.join(room, "headset-mic.wav")) if has_headset else silent

    p_spk = frame_power(spk, spk_rate)
    p_near = frame_power(near, near_rate)
    p_sent = frame_power(sent, sent_rate)
    # The microphone's timeline; without a room, the sent signal's own.
    p_mic = frame_power(mic, mic_rate) if has_room else p_sent
    n = len(p_mic)
    # The peer loops its file: enough copies to cover the call.
    reps = 1 + (n // max(1, len(frame_power(far, far_rate))))
    p_far = frame_power(np.tile(far, reps) if len(far) else far, far_rate)

    # The clocks (CLOCK_MONOTONIC ns): the timeline's origin is when the room's recorders began,
    # without a room when the peer received its first packet (its recording's start).
    first = peer.get("first_packet_ns")
    origin = room_info.get("recorders_start_ns") if has_room else first
    start_ns, stop_ns = phone.get("stream_start_ns") or None, phone.get("stream_stop_ns") or None
    switch_ns = phone.get("switch_ns") or None

    def frame_at(ns):
        if ns is None or origin is None:
            return None
        return int(round((ns - origin) / 1e9 / FRAME_S))

    k_first = frame_at(first)

    # ---- The device switch: the RTP gaps the peer saw when the headset appeared and after
    # the softphone selected it. The engine is on the new pair when the gap after the
    # selection ends.
    # Gaps where the engine left out silent frames (G.711's voice activity detection) are no stall.
    gaps = [g for g in (peer.get("gaps") or []) if isinstance(g, dict) and not g.get("silence")]
    # When the headset appeared (its devices loaded), and when its recorders began: a loaded
    # machine puts a second or more between them.
    hs_rec_ns = hs_info.get("recorders_start_ns") if has_headset else None
    hs_ns = (hs_info.get("plugged_in_ns") or hs_rec_ns) if has_headset else None

    def largest_gap(lo_ns, hi_ns):
        inside = [g for g in gaps if lo_ns <= g.get("after_ns", -1) < hi_ns]
        return max(inside, key=lambda g: g.get("ms", 0)) if inside else None

    gap_switch = largest_gap(switch_ns - 200_000_000, switch_ns + 3_000_000_000) if switch_ns else None
    # A stream that stopped after the switch has no gap that ends: it lasts until StreamStopData.
    last = peer.get("last_packet_ns")
    if switch_ns and last and stop_ns and last >= switch_ns - 200_000_000 and \
            (stop_ns - last) / 1e6 > GAP_FLOOR_MS and (not gap_switch or gap_switch["ms"] < (stop_ns - last) / 1e6):
        gap_switch = {"after_ns": last, "ms": (stop_ns - last) / 1e6, "stopped": True}
    gap_plug = largest_gap(hs_ns - 200_000_000, switch_ns - 200_000_000) if switch_ns and hs_ns else None
    cut = None
    if switch_ns and has_headset:
        end_ns = gap_switch["after_ns"] + int(gap_switch["ms"] * 1e6) if gap_switch else switch_ns + 100_000_000
        cut = frame_at(end_ns)
    k_hs = frame_at(hs_rec_ns) if has_headset else None
    k_plug = frame_at(hs_ns) if has_headset else None
    excluded = np.zeros(n, dtype=bool)
    if cut is not None and k_plug is not None:
        # From the headset's appearance (the engine rebuilds then too) until the new pair settled.
        excluded[max(0, k_plug - 20): max(0, min(n, cut + 50))] = True

    # ---- Placing the signals. The room's recorders start within moments of each other: the
    # speaker is found by its echo in the microphone (quiet, so compared in dB), the near end
    # as the microphone's loudest part.
    k_spk = lag_frames(p_mic, p_spk, max_lag=int(1.0 / FRAME_S), in_db=True)
    # The user begins to talk when the room says (voice.json); the voice reaches the
    # microphone a playback and loopback path later, found within half a second of that.
    voice_info = (read_json(os.path.join(room, "voice.json"), required=False) if has_room else None) or {}
    k_talk = frame_at(voice_info.get("talk_start_ns"))
    if k_talk is not None:
        k_near = lag_frames(p_mic, p_near, max_lag=int(0.5 / FRAME_S), around=k_talk + int(0.25 / FRAME_S))
    else:
        k_near = lag_frames(p_mic, p_near, max_lag=int(3.0 / FRAME_S))
    near_on = place(p_near, k_near, n)
    p_hspk, p_hmic = frame_power(hspk, hspk_rate), frame_power(hmic, hmic_rate)
    # The headset's echo is 30 dB under its voice: its envelope lag can lock onto anything,
    # while the waveforms give its delay to the sample.
    k_hecho = None
    if has_headset and hspk_rate == hmic_rate:
        ms = wave_delay_ms(hspk, hmic, hspk_rate)
        k_hecho = None if ms is None else int(round(ms / 1000.0 / FRAME_S))
    if k_hecho is None and has_headset:
        k_hecho = lag_frames(p_hmic, p_hspk, max_lag=int(1.0 / FRAME_S), in_db=True)
    if k_hecho is None:
        k_hecho = k_spk
    # The voice reaches the headset's microphone through a loopback of its own, started when
    # the headset appeared, with its own delay: on the headset it is placed by that microphone.
    if cut is not None and k_near is not None and k_hs is not None and len(p_hmic):
        k_near_hs = lag_frames(p_hmic, p_near, max_lag=int(0.5 / FRAME_S), around=k_near - k_hs)
        if k_near_hs is not None:
            near_on = compose(near_on, place(p_near, k_hs + k_near_hs, n), cut)
    # The microphone and the speaker the engine used: the desk's pair, then the headset's.
    mic_used = compose(p_mic.astype(float), place(p_hmic, k_hs, n) if has_headset else None, cut)
    spk_on = compose(place(p_spk, k_spk, n),
                     place(p_hspk, None if k_hs is None or k_hecho is None else k_hs + k_hecho, n) if has_headset else None, cut)
    spk_played = compose(place(p_spk, 0, n), place(p_hspk, k_hs, n) if has_headset else None, cut)

    # The far end starts where the peer began to send (its first packet's arrival: it answers
    # at once); the speaker plays it a playback path later, found within a second.
    if k_first is not None and has_room:
        k_play = lag_frames(np.nan_to_num(spk_played), p_far, max_lag=50, around=k_first + 50, in_db=True)
    else:
        k_play = lag_frames(p_spk, p_far, in_db=True) if has_room else None
    far_sent = place(p_far, k_first if k_first is not None else (0 if not has_room else k_play), n)
    echo_d = None if k_play is None or k_spk is None else k_play + k_spk
    far_on = place(p_far, echo_d, n)
    if cut is not None and k_play is not None:
        after = np.where(np.arange(n) >= cut, np.nan_to_num(spk_played), 0.0)
        k_play_hs = lag_frames(after, p_far, max_lag=50, around=k_play, in_db=True)
        far_on = compose(far_on, place(p_far, None if k_play_hs is None else k_play_hs + k_hecho, n), cut)

    # The engine sends the near end (through the microphone) and its own players (test
    # sound, DTMF player), which the speaker plays too: the sent signal is placed against
    # both, or a loud test sound drags it away from the near end.
    spk_frames = np.nan_to_num(spk_on)
    players = np.where(~far_only_on_speaker(far_on, spk_on) & (db(spk_frames) > SILENT_DBFS), spk_frames, 0.0)
    sent_ref = np.nan_to_num(near_on) + players
    if k_first is not None and has_room:
        k_sent = lag_frames(sent_ref, p_sent, max_lag=int(1.0 / FRAME_S), around=k_first)
    else:
        k_sent = lag_frames(sent_ref, p_sent) if has_room else 0
    # The players reach the call before the speaker plays them, the near end after the
    # microphone hears it: away from the players, the near end alone settles the last frames.
    if k_sent is not None and has_room and np.any(players > 0):
        k_sent = refine_lag(np.nan_to_num(near_on), p_sent, k_sent, ~dilate(players > 0, 30), int(0.15 / FRAME_S))
    sent_on = place(p_sent, k_sent, n)
    # The peer's recording has no time for the RTP gaps at the switch: after it the sent
    # signal is placed again, against the headset's microphone the engine then recorded.
    k_sent_hs = None
    if cut is not None and k_sent is not None and has_headset:
        use = (np.arange(n) >= cut + 50) & ~np.isnan(mic_used) & ~dilate(players > 0, 30)
        k_sent_hs = refine_lag(np.nan_to_num(mic_used), p_sent, k_sent, use, int(0.5 / FRAME_S))
        sent_on = compose(sent_on, place(p_sent, k_sent_hs, n), cut)
    share = key_tone_share(sent, sent_rate)
    keys_placed = place(share, k_sent, n)
    if k_sent_hs is not None:
        keys_placed = compose(keys_placed, place(share, k_sent_hs, n), cut)
    keys_sent = np.nan_to_num(keys_placed) >= KEY_TONE_SHARE
    # Where the peer received it (the recording starts with the first packet).
    sent_arrived = place(p_sent, k_first, n) if k_first is not None else sent_on

    fig = {
        "codec": peer.get("codec"),
        "packets_peer_to_engine": peer.get("packets_sent"),
        "packets_engine_to_peer": peer.get("packets_received"),
        "lost": peer.get("lost"),
        "loss_percent": peer.get("loss_percent"),
        "rfc2833_digits": peer.get("rfc2833_digits"),
        "inband_digits": peer.get("inband_digits"),
        "rfc2833_sent": phone.get("dtmf_sent"),
        "inband_played": phone.get("dtmf_player"),
        "far_end_level_dbfs": None,
        "echo_path_delay_ms": None,
        "echo_first_2s": None,
        "echo_after_2s": None,
        "echo_headset": None,
        "echo_headset_path_delay_ms": None,
        # The figure judged: after the first 2 s, on whichever pair the engine used.
        "echo_suppression_db": None,
        "echo_suppression_at_least": None,
        "far_end_only_seconds": 0.0,
        "near_end": None,
        "time_to_first_packet_ms": None,
        "switch": phone.get("switch") or None,
        "switch_at_s": None,
        "switch_gap_ms": None,
        "plug_gap_ms": None,
        "gaps_outside_switch": [],
        "peer_timer": None,
        # Where each recording starts on the microphone's timeline (seconds).
        "offsets_s": {name: None if k is None else round(k * FRAME_S, 2)
                      for name, k in (("speaker", k_spk), ("near_end", k_near), ("sent", k_sent),
                                      ("sent_after_switch", k_sent_hs))},
    }
    if switch_ns:
        fig["switch_gap_ms"] = round(gap_switch["ms"], 1) if gap_switch else 0.0
        fig["switch_stopped"] = bool(gap_switch and gap_switch.get("stopped"))
        fig["plug_gap_ms"] = (round(gap_plug["ms"], 1) if gap_plug else 0.0) if hs_ns else None
        if start_ns:
            fig["switch_at_s"] = round((switch_ns - start_ns) / 1e9, 2)

    # The engine's RTP gaps besides the device switch's, which are found by their time: the
    # headset's appearance and its selection cost one each, and the selection may follow the
    # appearance within moments, so they are the two longest from the appearance (200 ms before
    # it) to 3 s after the selection; without a headset, the longest around the selection.
    switch_gaps = []
    if switch_ns:
        lo = (hs_ns or switch_ns) - 200_000_000
        switch_gaps = sorted((g for g in gaps if lo <= g.get("after_ns", -1) < switch_ns + 3_000_000_000),
                             key=lambda g: g.get("ms", 0), reverse=True)[:2 if hs_ns else 1]
    at_s = (lambda ns: round((ns - start_ns) / 1e9, 2)) if start_ns else (lambda ns: None)
    fig["gaps_outside_switch"] = [{"at_s": at_s(g.get("after_ns", 0)), "ms": round(float(g.get("ms", 0)), 1)}
                                  for g in gaps if not any(g is k for k in switch_gaps)]
    # The peer's own send timer over the call, from its first packet to StreamStopData: a
    # reference outside the engine for whether the machine kept the call in real time.
    overruns = peer.get("timer_overruns")
    hi = stop_ns or peer.get("last_packet_ns")
    if isinstance(overruns, list) and first is not None and hi is not None:
        late = [float(o["ms"]) for o in overruns if isinstance(o, dict) and isinstance(o.get("ms"), (int, float))
                and isinstance(o.get("due_ns"), int) and first <= o["due_ns"] <= hi and o["ms"] >= PEER_LATE_MS]
        fig["peer_timer"] = {"late_ms": PEER_LATE_MS, "overruns": len(late),
                             "longest_ms": round(max(late), 1) if late else 0.0,
                             "seconds": round((hi - first) / 1e9, 1)}

    call0 = frame_at(start_ns) if start_ns else k_first
    frames = np.arange(n)
    if len(p_spk) and np.any(p_spk > POWER_FLOOR):
        fig["echo_path_delay_ms"] = wave_delay_ms(spk, mic, spk_rate) if spk_rate == mic_rate else None
        if has_headset and hspk_rate == hmic_rate:
            fig["echo_headset_path_delay_ms"] = wave_delay_ms(hspk, hmic, hspk_rate)
        loud_src = np.concatenate([p_spk, p_hspk])
        peak = np.max(db(loud_src))
        loud = db(loud_src) > peak - ACTIVE_BELOW_PEAK_DB
        fig["far_end_level_dbfs"] = round(float(db(np.mean(loud_src[loud]))), 1)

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
        # The DTMF player's keys are found in the sent signal itself (two tones carry it):
        # when they play over the far end the speaker cannot tell them from it.
        player = player | dilate(keys_sent, 10)
        fe_only = (erode(spk_loud, 5) & erode(near_silent, 5) & erode(far_only, 5) & ~player & ~np.isnan(sent_on)
                   & ~np.isnan(mic_used) & ~excluded)
        early = frames < (call0 if call0 is not None else 0) + int(CALL_START_S / FRAME_S)
        on_headset = frames >= cut if cut is not None else np.zeros(n, dtype=bool)
        mic_f = np.nan_to_num(mic_used)
        fig["echo_first_2s"] = echo_figure(fe_only & early, mic_f, sent_on)
        fig["echo_after_2s"] = echo_figure(fe_only & ~early & ~on_headset, mic_f, sent_on)
        fig["echo_headset"] = echo_figure(fe_only & ~early & on_headset, mic_f, sent_on)
        judged = echo_figure(fe_only & ~early, mic_f, sent_on)
        # After a switch, each pair must show its figure: one pair alone does not judge both.
        if cut is not None and (fig["echo_after_2s"] is None or fig["echo_headset"] is None):
            fig["echo_unmeasured_pair"] = "desk" if fig["echo_after_2s"] is None else "headset"
            judged = None
        if judged:
            # Each pair must hold the bound: the weaker one is the call's figure.
            worst = min((f for f in (fig["echo_after_2s"], fig["echo_headset"]) if f),
                        key=lambda f: f["suppression_db"], default=judged)
            fig["echo_suppression_db"] = worst["suppression_db"]
            fig["echo_suppression_at_least"] = worst["at_least"]
        fig["far_end_only_seconds"] = round(np.count_nonzero(fe_only) * FRAME_S, 2)

        # The near end alone: the user talks, the speaker is silent; the sent signal should
        # carry the voice at the level the microphone heard it.
        near_db = db(np.nan_to_num(near_on))
        near_active = (near_db > np.max(near_db) - ACTIVE_BELOW_PEAK_DB) & ~np.isnan(near_on)
        spk_silent = db(spk_frames) < SILENT_DBFS
        alone = erode(near_active, 3) & erode(spk_silent, 10) & ~np.isnan(sent_on) & ~np.isnan(mic_used) & ~excluded
        if np.count_nonzero(alone) >= MIN_FRAMES:
            at_mic = float(db(np.mean(mic_f[alone])))
            in_sent = float(db(np.mean(sent_on[alone])))
            fig["near_end"] = {"at_mic_dbfs": round(at_mic, 1), "in_sent_dbfs": round(in_sent, 1),
                               "difference_db": round(in_sent - at_mic, 1),
                               "seconds": round(np.count_nonzero(alone) * FRAME_S, 2)}
            # The level the engine set on its own recording stream (its automatic gain control
            # starts it at 50 % of the amplitude), which the room's recorder does not hear:
            # given beside the figure, which stays measured at the microphone. PulseAudio
            # reports it on its cubic scale.
            level = engine_mic_level(room, frame_at, n)
            if level is not None and np.any(~np.isnan(level[alone])):
                pct = level[alone][~np.isnan(level[alone])]
                gain_db = float(np.mean(60.0 * np.log10(np.maximum(pct, 1e-3) / 100.0)))
                amp = 100.0 * (pct / 100.0) ** 3
                fig["near_end"]["engine_mic_level_percent"] = [round(float(np.min(amp)), 1), round(float(np.max(amp)), 1)]
                fig["near_end"]["engine_mic_level_db"] = round(gain_db, 1)
                # What the voice chain did to the near end beyond the microphone level the
                # gain control chose (it starts at 50 %, -6 dB): the figure judged.
                fig["near_end"]["chain_db"] = round(in_sent - at_mic - gain_db, 1)

    if first is not None and start_ns is not None:
        fig["time_to_first_packet_ms"] = round((first - start_ns) / 1e6, 1)

    # ---- The call's own timeline for the plot: from StreamStartData to StreamStopData, each
    # signal where it happened.
    t0 = (origin - start_ns) / 1e9 if origin is not None and start_ns is not None else 0.0
    length = (stop_ns - start_ns) / 1e9 if stop_ns and start_ns else None
    players_played = (~far_only_on_speaker(far_sent if k_play is None or k_first is None else
                                           place(p_far, k_play, n), spk_played)
                      & (db(np.nan_to_num(spk_played)) > SILENT_DBFS))
    marks = {
        "players": [(t0 + a * FRAME_S, t0 + b * FRAME_S) for a, b in runs(erode(dilate(players_played, 5), 5), 20)],
        "events": [],
    }
    for key, label in (("dtmf_ns", "DtmfData"),):
        if phone.get(key) and start_ns:
            marks["events"].append(((phone[key] - start_ns) / 1e9, label, "tab:green"))
    if hs_ns and start_ns:
        marks["events"].append(((hs_ns - start_ns) / 1e9, "headset plugged in", "tab:gray"))
    if switch_ns and start_ns:
        marks["events"].append(((switch_ns - start_ns) / 1e9, "headset selected", "tab:red"))
    spans = []
    for g in (gap_plug, gap_switch):
        if g and start_ns:
            a = (g["after_ns"] - start_ns) / 1e9
            spans.append((a, a + g["ms"] / 1000.0))
    marks["gaps"] = spans
    signals = {
        "far end": (far_sent, "sent by the peer"),
        "speaker": (spk_played, "played by the engine" + (" (desk, then headset)" if cut is not None else "")),
        "near end": (near_on, "the user talking into the room"),
        "microphone": (mic_used, "what the engine's microphone heard" + (" (desk, then headset)" if cut is not None else "")),
        "sent": (sent_arrived, "the engine's RTP, as the peer received it"),
    }
    timeline = {"t0": t0, "length": length, "marks": marks}
    return fig, signals, timeline


def echo_text(f):
    if f is None:
        return "n/a (no stretch of far end alone)"
    value = ("at least " if f["at_least"] else "") + f'{f["suppression_db"]} dB'
    floor = f", at the report's floor {FLOOR_DBFS:.0f} dBFS" if f["at_least"] else ""
    return (f'{value} (echo at mic {f["echo_at_mic_dbfs"]} dBFS, in sent {f["echo_in_sent_dbfs"]} dBFS{floor},'
            f' over {f["seconds"]} s of far end alone)')


def table(fig):
    def v(x, unit="", fmt="{}"):
        return "n/a" if x is None else fmt.format(x) + unit

    ne = fig["near_end"]
    rows = [
        ("codec", v(fig["codec"])),
        ("packets peer -> engine", v(fig["packets_peer_to_engine"])),
        ("packets engine -> peer", v(fig["packets_engine_to_peer"])),
        ("loss engine -> peer", f'{v(fig["lost"])} ({v(fig["loss_percent"], " %", "{:.1f}")})'),
        ("DTMF seen by the peer", f'RFC 2833 "{fig["rfc2833_digits"] or ""}", in-band "{fig["inband_digits"] or ""}"'),
        ("far-end level played", v(fig["far_end_level_dbfs"], " dBFS")),
        ("echo path delay", v(fig["echo_path_delay_ms"], " ms (speaker to microphone)") +
         (f', headset {fig["echo_headset_path_delay_ms"]} ms' if fig["echo_headset_path_delay_ms"] is not None else "")),
        ("echo suppression, first 2 s", echo_text(fig["echo_first_2s"])),
        ("echo suppression, after 2 s", echo_text(fig["echo_after_2s"])),
    ]
    if fig["switch"] is not None:
        rows.append(("echo suppression, headset", echo_text(fig["echo_headset"])))
    rows += [
        ("near end alone", "n/a" if ne is None else
         f'{ne["at_mic_dbfs"]} dBFS at mic, {ne["in_sent_dbfs"]} dBFS in sent ({ne["difference_db"]:+} dB, over {ne["seconds"]} s)'
         + (f'; the engine\'s own microphone level there {ne["engine_mic_level_percent"][0]:g}-{ne["engine_mic_level_percent"][1]:g} %'
            f' ({ne["engine_mic_level_db"]:+} dB)' if ne and ne.get("engine_mic_level_db") is not None else "")),
        ("time to first packet", v(fig["time_to_first_packet_ms"], " ms")),
        ("RTP gaps besides the switch", f'{len(fig["gaps_outside_switch"])}'
         + "".join(f', {g["ms"]} ms at {v(g["at_s"], " s")}' for g in fig["gaps_outside_switch"][:8])
         + (", ..." if len(fig["gaps_outside_switch"]) > 8 else "")),
        ("peer's own timer", "n/a" if fig["peer_timer"] is None else
         f'{fig["peer_timer"]["overruns"]} sends {fig["peer_timer"]["late_ms"]:g} ms or more late over'
         f' {fig["peer_timer"]["seconds"]} s of the call (the latest {fig["peer_timer"]["longest_ms"]} ms)'),
    ]
    if fig["switch"] is not None:
        if fig["switch"] == "switched":
            rows.append(("device switch", f'headset selected at {v(fig["switch_at_s"], " s")}: RTP gap {fig["switch_gap_ms"]} ms'
                         + (" (the engine sent nothing more until StreamStopData)" if fig.get("switch_stopped") else "")
                         + (f', {fig["plug_gap_ms"]} ms when it was plugged in' if fig["plug_gap_ms"] is not None else "")
                         + f" (gaps under {GAP_FLOOR_MS:.0f} ms count as 0)"))
        else:
            rows.append(("device switch", fig["switch"]))
    w = max(len(r[0]) for r in rows)
    return "\n".join(f"{name:<{w}}  {value}" for name, value in rows)


def verdict(fig, has_room):
    """(name, result, text) per check: result True, False, or None where the call had no such part."""
    checks = []

    def add(name, ok, text):
        checks.append((name, ok, text))

    loss = fig["loss_percent"]
    add("loss engine -> peer", None if loss is None else loss <= MAX_LOSS_PERCENT,
        f'{v_(loss, "{:.2f} %")} (at most {MAX_LOSS_PERCENT:g} %)')
    for name, got, want in (("RFC 2833 digits", fig["rfc2833_digits"], fig["rfc2833_sent"]),
                            ("in-band digits", fig["inband_digits"], fig["inband_played"])):
        if not want:
            add(name, None, "none sent in this call")
        else:
            add(name, (got or "") == want, f'"{got or ""}" seen, "{want}" sent (exactly)')
    ne = fig["near_end"]
    if not has_room:
        add("near end reaches the peer", None, "no room in this call")
        add("echo suppression after 2 s", None, "no room in this call")
    else:
        # With a room, a figure that could not be measured fails: the call did not show it.
        # The microphone's level is the gain control's to set (it starts at 50 % of the
        # amplitude, -6 dB): the voice chain (canceller, noise cancellation, mute, codec) must
        # keep the near end within the tolerance of what the microphone gave the engine, and
        # the whole road within the tolerance below the gain control's starting level.
        if ne is None:
            add("near end reaches the peer", False, "not measured (no stretch of near end alone)")
        else:
            diff = ne["difference_db"]
            chain = ne.get("chain_db", diff)
            floor = 20 * math.log10(0.5) - NEAR_END_TOLERANCE_DB
            add("near end reaches the peer", abs(chain) <= NEAR_END_TOLERANCE_DB and diff >= floor,
                f'{diff:+} dB in all' + (f', {ne["engine_mic_level_db"]:+} dB of it the microphone level the gain'
                                         f' control set: {chain:+} dB the voice chain' if "chain_db" in ne else "")
                + f" (the chain within {NEAR_END_TOLERANCE_DB:g} dB, in all at least {floor:.0f} dB)")
        s = fig["echo_suppression_db"]
        add("echo suppression after 2 s", s is not None and s >= MIN_ECHO_SUPPRESSION_DB,
            (f'not measured (on the {fig["echo_unmeasured_pair"]} pair)' if fig.get("echo_unmeasured_pair")
             else "not measured" if s is None else ("at least " if fig["echo_suppression_at_least"] else "") + f"{s} dB")
            + f" (at least {MIN_ECHO_SUPPRESSION_DB:g} dB, each pair)")
    t = fig["time_to_first_packet_ms"]
    add("first packet", None if t is None else 0 <= t <= MAX_FIRST_PACKET_MS,
        f'{v_(t, "{} ms")} after StreamStartData (at most {MAX_FIRST_PACKET_MS:g} ms)')
    if fig["switch"] is None:
        add("device switch", None, "no switch in this call")
    else:
        gaps = [g for g in (fig["switch_gap_ms"], fig["plug_gap_ms"]) if g is not None]
        ok = fig["switch"] == "switched" and bool(gaps) and max(gaps) <= SWITCH_BOUND_MS
        add("device switch", ok, (f"largest RTP gap {max(gaps)} ms" if fig["switch"] == "switched" and gaps
                                  else fig["switch"]) + f" (at most {SWITCH_BOUND_MS:g} ms)")
    return checks


def v_(x, fmt):
    return "n/a" if x is None else fmt.format(x)


def verdict_text(checks):
    w = max(len(c[0]) for c in checks)
    lines = [f'verdict  {"n/a " if ok is None else ("PASS" if ok else "FAIL")}  {name:<{w}}  {text}'
             for name, ok, text in checks]
    failed = [c for c in checks if c[1] is False]
    lines.append("verdict  " + ("FAIL: " + ", ".join(c[0] for c in failed) if failed else "PASS"))
    return "\n".join(lines)


def plot(signals, timeline, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    f, axes = plt.subplots(len(signals), 1, sharex=True, figsize=(11, 9))
    t0, length, marks = timeline["t0"], timeline["length"], timeline["marks"]
    for i, (ax, (name, (p, what))) in enumerate(zip(axes, signals.items())):
        t = t0 + np.arange(len(p)) * FRAME_S
        y = np.where(np.isnan(p), np.nan, db(np.nan_to_num(p, nan=0.0)))
        ax.plot(t, y, linewidth=0.6)
        for k, (a, b) in enumerate(marks["players"]):
            ax.axvspan(a, b, color="tab:orange", alpha=0.15, lw=0, label="players (DTMF, test sound)" if k == 0 else None)
        for k, (a, b) in enumerate(marks["gaps"]):
            ax.axvspan(a, b, color="tab:red", alpha=0.35, lw=0, label="RTP gap" if k == 0 else None)
        for at, label, colour in marks["events"]:
            ax.axvline(at, color=colour, linestyle="--", linewidth=0.9, label=label)
        ax.set_ylim(-100, 0)
        ax.set_ylabel("dBFS")
        ax.set_title(f"{name}: {what}", fontsize=9, loc="left")
        ax.grid(True, alpha=0.3)
        if i == 0 and (marks["players"] or marks["events"]):
            ax.legend(fontsize=7, loc="upper right", ncol=4)
    if length:
        axes[-1].set_xlim(0, length)
    axes[-1].set_xlabel("seconds from StreamStartData" + (" to StreamStopData" if length else ""))
    f.tight_layout()
    f.savefig(path, dpi=100)
    plt.close(f)


def main():
    ap = argparse.ArgumentParser(description="The test call's figures from its recordings.")
    ap.add_argument("out", help="the call's output folder")
    ap.add_argument("--plot", help="PNG to write (default OUT/call.png)")
    ap.add_argument("--json", help="figures as JSON (default OUT/report.json)")
    ap.add_argument("--verdict", action="store_true", help="exit 1 when a check fails")
    a = ap.parse_args()
    try:
        fig, signals, timeline = analyse(a.out)
    except InputError as e:
        print(f"call-report: {e}", file=sys.stderr)
        return 2
    print(table(fig))
    checks = verdict(fig, os.path.isdir(os.path.join(a.out, "room")))
    print(verdict_text(checks))
    fig["verdict"] = {name: {"result": None if ok is None else ("PASS" if ok else "FAIL"), "text": text}
                      for name, ok, text in checks}
    fig["verdict_passed"] = not any(ok is False for _, ok, _ in checks)
    with open(a.json or os.path.join(a.out, "report.json"), "w") as f:
        json.dump(fig, f, indent=2)
        f.write("\n")
    rc = 1 if a.verdict and not fig["verdict_passed"] else 0
    try:
        plot(signals, timeline, a.plot or os.path.join(a.out, "call.png"))
    except ImportError:
        print("call-report: no plot, matplotlib is missing (Debian package python3-matplotlib)", file=sys.stderr)
        return rc or 3
    return rc


if __name__ == "__main__":
    sys.exit(main())
