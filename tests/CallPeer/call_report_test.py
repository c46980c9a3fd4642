#!/usr/bin/python3
"""The call report on synthetic recordings whose echo suppression is known: the recordings
start at different moments and rates, the sent signal carries the near end and the echo
attenuated by a known amount (and, in one case, the engine's own test sound, which it plays and
sends alike); the report must find that amount within 1 dB.
    call_report_test.py path/to/call-report.py
Exit 77 (skip) without numpy or matplotlib."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import wave

try:
    import numpy as np
    import matplotlib  # noqa: F401
except ImportError as e:
    print(f"skipped: {e} (Debian packages python3-numpy, python3-matplotlib)")
    sys.exit(77)

ROOM = 48000
rng = np.random.default_rng(29)


def bursts(spans, seconds, rate=ROOM):
    """Speech-like noise (below 3 kHz, so any of our rates holds it) in the given spans."""
    n = int(seconds * rate)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    spectrum[int(3000 * n / rate):] = 0
    x = np.fft.irfft(spectrum, n)
    x *= 0.2 / np.sqrt(np.mean(x ** 2))
    gate = np.zeros(n)
    for a, b in spans:
        gate[int(a * rate): int(b * rate)] = 1.0
    return x * gate


def shift(x, seconds, length, rate=ROOM):
    """x starting `seconds` into a timeline of `length` samples."""
    out = np.zeros(length)
    k = int(round(seconds * rate))
    out[k: k + len(x)] = x[: max(0, min(len(x), length - k))]
    return out


def write(path, x, rate):
    step = ROOM // rate
    y = np.clip(np.round(x[::step] * 32768), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(y.tobytes())


def make_call(out, suppression_db, sent_rate, codec, ring=False, early_db=None, inband="789", keys=False):
    os.makedirs(os.path.join(out, "room"))
    total = int(16 * ROOM)
    far = bursts([(0.2, 1.4), (2.0, 2.6), (3.5, 4.8)], 6.0)
    near = bursts([(0.5, 1.0), (3.0, 3.4), (7.0, 7.8), (9.5, 10.0)], 12.0)
    # The peer's file loops; the speaker plays it from 1 s into the room's recordings.
    speaker = shift(np.tile(far, 3), 1.0, total) * 0.5
    # The engine's own test sound: played on the speaker and sent into the call as it is,
    # in pauses of the far end and over it, louder than the voices; no echo the canceller could remove.
    player = np.zeros(total)
    if ring:
        t = np.arange(total) / ROOM
        for a, b in ((4.9, 6.9), (10.6, 11.6), (12.2, 13.0)):
            player[int(a * ROOM): int(b * ROOM)] = 0.8 * np.sin(2 * np.pi * 440 * t[int(a * ROOM): int(b * ROOM)])
    # The DTMF player's keys over the far end: as loud as the far end's quiet syllables, so
    # the speaker alone cannot tell them from it.
    if keys:
        t = np.arange(total) / ROOM
        for a, f1, f2 in ((4.8, 852, 1209), (5.0, 852, 1336), (5.2, 852, 1477)):
            k = slice(int(a * ROOM), int((a + 0.1) * ROOM))
            player[k] = 0.03 * (np.sin(2 * np.pi * f1 * t[k]) + np.sin(2 * np.pi * f2 * t[k]))
    speaker = speaker + player
    echo = shift(speaker, 0.04, total) * 10 ** (-12 / 20)
    near_on = shift(near, 0.3, total)
    mic = echo + near_on
    # The engine sends the near end and what is left of the echo, 60 ms late; the peer's
    # recording begins 2 s into the room's.
    # The test sound reaches the call as it enters the speaker's buffer, 40 ms before it is heard.
    # The canceller still converging in the call's first 2 s (the call starts 0.78 s into the
    # room's recordings) leaves more echo there.
    resid = echo * 10 ** (-suppression_db / 20) if suppression_db is not None else 0 * echo
    if early_db is not None:
        a, b = int(0.78 * ROOM), int(2.78 * ROOM)
        resid[a:b] = echo[a:b] * 10 ** (-early_db / 20)
    sent = shift(near_on + resid, 0.06, total)
    sent[: total - int(0.04 * ROOM)] += player[int(0.04 * ROOM):]
    sent = sent[int(0.9 * ROOM):]
    write(os.path.join(out, "far-end.wav"), far, 16000)
    write(os.path.join(out, "room", "near-end.wav"), near, 16000)
    write(os.path.join(out, "room", "speaker.wav"), speaker, ROOM)
    write(os.path.join(out, "room", "mic.wav"), mic, ROOM)
    write(os.path.join(out, "sent.wav"), sent, sent_rate)
    peer = {"codec": codec, "packets_received": 700, "packets_sent": 710, "lost": 2, "loss_percent": 0.28,
            "rfc2833_digits": "123#", "inband_digits": inband, "first_packet_ns": 5_050_000_000}
    with open(os.path.join(out, "peer.json"), "w") as f:
        json.dump(peer, f)
    # The clocks put the first packet 0.9 s into the room's recordings; the sent signal holds
    # what the microphone heard 60 ms before it arrived: the report refines the clocks.
    with open(os.path.join(out, "room", "room.json"), "w") as f:
        json.dump({"recorders_start_ns": 5_050_000_000 - 900_000_000}, f)
    with open(os.path.join(out, "softphone.json"), "w") as f:
        json.dump({"stream_start_ns": 5_000_000_000, "stream_stop_ns": 20_000_000_000,
                   "dtmf_sent": "123#", "dtmf_player": "789"}, f)
    return {"far": far, "near": near, "near_on": near_on, "resid": resid}


def make_switch_call(out, headset_db):
    """A call switched to a headset 7.5 s into the room's recordings: the headset's speaker
    leaks 30 dB down into its microphone 14 ms late, the voice reaches that microphone 80 ms
    later than the desk's, the engine leaves the headset's echo headset_db down, and the
    peer's recording lacks 400 ms at the switch (its RTP gap and the jitter buffer's restart
    take no time in it)."""
    sig = make_call(out, 35.0, 48000, "opus")
    total = int(16 * ROOM)
    t_rec, t_cut, gap = 7.0, 7.7, 0.4
    speaker = shift(np.tile(sig["far"], 3), 1.0, total) * 0.5
    hs_echo = shift(speaker, 0.014, total) * 10 ** (-30 / 20)
    hs_near = shift(sig["near"], 0.38, total)
    k_rec, k_cut = int(t_rec * ROOM), int(t_cut * ROOM)
    write(os.path.join(out, "room", "headset-speaker.wav"), speaker[k_rec:], ROOM)
    write(os.path.join(out, "room", "headset-mic.wav"), (hs_echo + hs_near)[k_rec:], ROOM)
    heard = sig["near_on"] + sig["resid"]
    heard[k_cut:] = (hs_near + hs_echo * 10 ** (-headset_db / 20))[k_cut:]
    sent = shift(heard, 0.06, total)
    k_gap = int((t_cut + 0.06) * ROOM)
    sent = np.concatenate([sent[:k_gap], sent[k_gap + int(gap * ROOM):]])[int(0.9 * ROOM):]
    write(os.path.join(out, "sent.wav"), sent, 48000)
    origin = 5_050_000_000 - 900_000_000
    with open(os.path.join(out, "room", "headset.json"), "w") as f:
        json.dump({"plugged_in_ns": origin + 6_900_000_000, "recorders_start_ns": origin + int(t_rec * 1e9)}, f)
    peer_path, phone_path = os.path.join(out, "peer.json"), os.path.join(out, "softphone.json")
    peer, phone = json.load(open(peer_path)), json.load(open(phone_path))
    peer.update(gaps=[{"after_ns": origin + int((t_cut - 0.1) * 1e9), "ms": 100.0}], last_packet_ns=19_990_000_000)
    phone.update(switch_ns=origin + 7_500_000_000, switch="switched")
    json.dump(peer, open(peer_path, "w"))
    json.dump(phone, open(phone_path, "w"))


def main():
    script = sys.argv[1]
    failures = []
    for suppression, rate, codec, ring, keys in [(20.0, 48000, "opus", False, False), (35.0, 8000, "pcmu", False, False),
                                                 (30.0, 48000, "opus", True, False), (35.0, 48000, "opus", False, True)]:
        with tempfile.TemporaryDirectory() as out:
            make_call(out, suppression, rate, codec, ring, keys=keys)
            r = subprocess.run([sys.executable, script, out], capture_output=True, text=True, timeout=120)
            case = f"{codec} at {suppression} dB" + (" with a test sound" if ring else "") + (" with keys over the far end" if keys else "")
            if r.returncode != 0:
                failures.append(f"{case}: exit {r.returncode}: {r.stderr}")
                continue
            fig = json.load(open(os.path.join(out, "report.json")))
            got = fig["echo_suppression_db"]
            if got is None or abs(got - suppression) > 1.0:
                failures.append(f"{case}: measured {got}\n{r.stdout}")
            # Where the recordings line up with the microphone: the speaker with its echo
            # (40 ms late), the sent signal 60 ms behind what the microphone heard.
            for name, want in (("speaker", 0.04), ("near_end", 0.3), ("sent", 0.84)):
                got_at = fig["offsets_s"][name]
                if got_at is None or abs(got_at - want) > 0.02:
                    failures.append(f"{case}: {name} placed at {got_at} s, not {want} s")
            if fig["far_end_only_seconds"] < 1.0:
                failures.append(f"{case}: only {fig['far_end_only_seconds']} s of far end only")
            if fig["time_to_first_packet_ms"] != 50.0:
                failures.append(f"{case}: time to first packet {fig['time_to_first_packet_ms']}")
            if "echo suppression" not in r.stdout or 'RFC 2833 "123#"' not in r.stdout:
                failures.append(f"{case}: table lacks its rows:\n{r.stdout}")
            if not os.path.getsize(os.path.join(out, "call.png")):
                failures.append(f"{case}: empty plot")
    # The first 2 s apart from the rest; a sent signal at the floor gives a lower bound; the
    # echo path's delay; the verdict judges and, with --verdict, sets the exit code.
    for early, rest, inband, verdict_rc in [(10.0, 35.0, "789", 0), (None, None, "789", 0), (None, None, "7899", 1),
                                            (None, 20.0, "789", 1)]:
        with tempfile.TemporaryDirectory() as out:
            make_call(out, rest, 48000, "opus", early_db=early, inband=inband)
            r = subprocess.run([sys.executable, script, "--verdict", out], capture_output=True, text=True, timeout=120)
            case = f"first 2 s at {early} dB, then {rest} dB, in-band {inband}"
            fig = json.load(open(os.path.join(out, "report.json")))
            first2, after = fig["echo_first_2s"], fig["echo_after_2s"]
            if early is not None and (first2 is None or abs(first2["suppression_db"] - early) > 1.5):
                failures.append(f"{case}: first 2 s measured {first2}")
            if rest is not None and (after is None or after["at_least"] or abs(after["suppression_db"] - rest) > 1.0):
                failures.append(f"{case}: after 2 s measured {after}")
            if rest is None and (after is None or not after["at_least"] or "at least" not in r.stdout):
                failures.append(f"{case}: a sent signal at the floor not given as a lower bound: {after}")
            if fig["echo_path_delay_ms"] is None or abs(fig["echo_path_delay_ms"] - 40.0) > 1.0:
                failures.append(f"{case}: echo path delay {fig['echo_path_delay_ms']} ms, not 40 ms")
            if r.returncode != verdict_rc:
                failures.append(f"{case}: exit {r.returncode}, not {verdict_rc}:\n{r.stdout}")
            want = "verdict  FAIL  in-band digits" if inband != "789" else "verdict  PASS  in-band digits"
            if want not in r.stdout or "verdict  PASS  loss engine -> peer" not in r.stdout:
                failures.append(f"{case}: no verdict lines as expected:\n{r.stdout}")
    # The device switch: a gap within the bound passes; a stream that stops after the switch
    # (no packet until StreamStopData, so no gap that ends) fails.
    for gaps, last_ns, want in [([{"after_ns": 9_100_000_000, "ms": 120.0}], 19_990_000_000, "PASS"),
                                ([], 9_200_000_000, "FAIL")]:
        with tempfile.TemporaryDirectory() as out:
            make_call(out, 30.0, 48000, "opus")
            peer_path, phone_path = os.path.join(out, "peer.json"), os.path.join(out, "softphone.json")
            peer, phone = json.load(open(peer_path)), json.load(open(phone_path))
            peer.update(gaps=gaps, last_packet_ns=last_ns)
            phone.update(switch_ns=9_000_000_000, switch="switched")
            json.dump(peer, open(peer_path, "w"))
            json.dump(phone, open(phone_path, "w"))
            r = subprocess.run([sys.executable, script, "--verdict", out], capture_output=True, text=True, timeout=120)
            if f"verdict  {want}  device switch" not in r.stdout or r.returncode != (0 if want == "PASS" else 1):
                failures.append(f"switch with gaps {gaps}, last packet {last_ns}: exit {r.returncode}\n{r.stdout}")
    # The switch's gaps are found by their time, not as the longest: two longer stalls
    # elsewhere stay the engine's own. The peer's own timer counts its overruns of 5 ms or more
    # over the call (its first packet to StreamStopData) only.
    with tempfile.TemporaryDirectory() as out:
        make_call(out, 30.0, 48000, "opus")
        peer_path, phone_path = os.path.join(out, "peer.json"), os.path.join(out, "softphone.json")
        peer, phone = json.load(open(peer_path)), json.load(open(phone_path))
        peer.update(gaps=[{"after_ns": 7_000_000_000, "ms": 400.0}, {"after_ns": 9_100_000_000, "ms": 120.0},
                          {"after_ns": 12_000_000_000, "ms": 300.0},
                          {"after_ns": 13_000_000_000, "ms": 900.0, "silence": True}],
                    last_packet_ns=19_990_000_000,
                    timer_overruns=[{"due_ns": 4_000_000_000, "ms": 50.0}, {"due_ns": 6_000_000_000, "ms": 4.0},
                                    {"due_ns": 8_000_000_000, "ms": 12.5}, {"due_ns": 15_000_000_000, "ms": 5.0},
                                    {"due_ns": 21_000_000_000, "ms": 80.0}, {"due_ns": "x", "ms": 9.0}])
        phone.update(switch_ns=9_000_000_000, switch="switched")
        json.dump(peer, open(peer_path, "w"))
        json.dump(phone, open(phone_path, "w"))
        r = subprocess.run([sys.executable, script, out], capture_output=True, text=True, timeout=120)
        fig = json.load(open(os.path.join(out, "report.json"))) if r.returncode == 0 else {}
        if fig.get("switch_gap_ms") != 120.0 or fig.get("gaps_outside_switch") != [{"at_s": 2.0, "ms": 400.0},
                                                                                   {"at_s": 7.0, "ms": 300.0}]:
            failures.append(f"gaps besides the switch: exit {r.returncode}: {r.stderr} {fig.get('switch_gap_ms')}"
                            f" {fig.get('gaps_outside_switch')}")
        if fig.get("peer_timer") != {"late_ms": 5.0, "overruns": 2, "longest_ms": 12.5, "seconds": 14.9}:
            failures.append(f"the peer's timer: {fig.get('peer_timer')}")
    # After a switch each pair must show its echo figure: a headset that played nothing leaves
    # the desk's figure alone, which does not judge the call. The near end's row gives the
    # level the engine set on its own recording stream (50 %: -18.1 dB in PulseAudio's scale).
    with tempfile.TemporaryDirectory() as out:
        make_call(out, 35.0, 48000, "opus")
        peer_path, phone_path = os.path.join(out, "peer.json"), os.path.join(out, "softphone.json")
        peer, phone = json.load(open(peer_path)), json.load(open(phone_path))
        peer.update(gaps=[{"after_ns": 14_050_000_000, "ms": 100.0}], last_packet_ns=19_990_000_000)
        phone.update(switch_ns=14_000_000_000, switch="switched")
        json.dump(peer, open(peer_path, "w"))
        json.dump(phone, open(phone_path, "w"))
        with open(os.path.join(out, "room", "headset.json"), "w") as f:
            json.dump({"plugged_in_ns": 13_500_000_000, "recorders_start_ns": 13_600_000_000}, f)
        silent = np.zeros(int(7 * ROOM))
        write(os.path.join(out, "room", "headset-speaker.wav"), silent, ROOM)
        write(os.path.join(out, "room", "headset-mic.wav"), silent, ROOM)
        with open(os.path.join(out, "room", "mic-levels.jsonl"), "w") as f:
            f.write(json.dumps({"ns": 4_100_000_000, "binary": "Sonorel", "volume": ["50%"]}) + "\n")
            f.write(json.dumps({"ns": 4_100_000_000, "binary": "pacat", "volume": ["100%"]}) + "\n")
        r = subprocess.run([sys.executable, script, "--verdict", out], capture_output=True, text=True, timeout=120)
        fig = json.load(open(os.path.join(out, "report.json")))
        if r.returncode != 1 or "verdict  FAIL  echo suppression after 2 s  not measured (on the headset pair)" not in r.stdout:
            failures.append(f"headset without a figure: exit {r.returncode}\n{r.stdout}")
        level = (fig.get("near_end") or {}).get("engine_mic_level_db")
        if level is None or abs(level - (-18.1)) > 0.2:
            failures.append(f"the engine's microphone level beside the near end: {level}\n{r.stdout}")
    # On the headset the echo is measured on its own pair: its delay from the waveforms, the
    # voice where the headset's microphone heard it, the sent signal placed again after the
    # switch's gap.
    with tempfile.TemporaryDirectory() as out:
        make_switch_call(out, 25.0)
        r = subprocess.run([sys.executable, script, out], capture_output=True, text=True, timeout=120)
        fig = json.load(open(os.path.join(out, "report.json"))) if r.returncode == 0 else {}
        hs = fig.get("echo_headset")
        if hs is None or hs["at_least"] or abs(hs["suppression_db"] - 25.0) > 1.5:
            failures.append(f"headset echo: exit {r.returncode}: {r.stderr} {hs}")
        if fig.get("echo_headset_path_delay_ms") is None or abs(fig["echo_headset_path_delay_ms"] - 14.0) > 1.0:
            failures.append(f"headset echo path delay {fig.get('echo_headset_path_delay_ms')} ms, not 14 ms")
    # The room's recorders started 50 s before the call (a slow desktop connection): every
    # signal is still found where it is.
    with tempfile.TemporaryDirectory() as out:
        make_call(out, 30.0, 48000, "opus")
        for name in ("speaker.wav", "mic.wav"):
            path = os.path.join(out, "room", name)
            with wave.open(path) as w:
                params, frames = w.getparams(), w.readframes(w.getnframes())
            with wave.open(path, "wb") as w:
                w.setparams(params)
                w.writeframes(b"\0" * (2 * ROOM * 50) + frames)
        room_path = os.path.join(out, "room", "room.json")
        room = json.load(open(room_path))
        room["recorders_start_ns"] -= 50_000_000_000
        json.dump(room, open(room_path, "w"))
        # The user began to talk 0.25 s before the voice reached the microphone.
        with open(os.path.join(out, "room", "voice.json"), "w") as f:
            json.dump({"talk_start_ns": room["recorders_start_ns"] + 50_050_000_000}, f)
        r = subprocess.run([sys.executable, script, out], capture_output=True, text=True, timeout=120)
        fig = json.load(open(os.path.join(out, "report.json"))) if r.returncode == 0 else {}
        got = fig.get("echo_suppression_db")
        if got is None or abs(got - 30.0) > 1.0 or abs((fig["offsets_s"]["sent"] or 0) - 50.84) > 0.02:
            failures.append(f"recorders long before the call: exit {r.returncode}: {got} {fig.get('offsets_s')}")
    # A missing recording names itself and fails.
    with tempfile.TemporaryDirectory() as out:
        make_call(out, 20.0, 48000, "opus")
        os.remove(os.path.join(out, "room", "mic.wav"))
        r = subprocess.run([sys.executable, script, out], capture_output=True, text=True, timeout=120)
        if r.returncode != 2 or "mic.wav" not in r.stderr:
            failures.append(f"missing mic.wav: exit {r.returncode}: {r.stderr}")
    # A call on the user's own sound server has no room: its figures are n/a, the rest stands.
    with tempfile.TemporaryDirectory() as out:
        make_call(out, 20.0, 48000, "opus")
        shutil.rmtree(os.path.join(out, "room"))
        r = subprocess.run([sys.executable, script, out], capture_output=True, text=True, timeout=120)
        fig = json.load(open(os.path.join(out, "report.json"))) if r.returncode == 0 else {}
        if r.returncode != 0 or fig.get("echo_suppression_db") is not None or fig.get("lost") != 2:
            failures.append(f"no room: exit {r.returncode}: {r.stderr} {fig}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
