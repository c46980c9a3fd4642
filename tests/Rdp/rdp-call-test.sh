#!/usr/bin/env bash
# The main command's call as a test: runs rdp-call.sh with the given arguments (skipping with
# 77 where it cannot run) and holds the call to the main command's verdict but its time bounds
# (printed, see below) and, on a machine that did not keep the call in real time (by the peer's
# own timer), its audio figures and RTP gaps; plus audio both ways, one session for the whole
# call, and, on a machine that kept real time, no RTP gaps besides the device switch's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do [[ ${args[i]} == --out ]] && out=${args[i + 1]}; done
[[ -n $out ]] || { echo "usage: $0 <rdp-call.sh arguments, --out among them>" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }
# shellcheck source=../../scripts/out-folder.sh
source "$here/../../scripts/out-folder.sh"
out_folder_claim "$out" || { echo "FAIL: cannot use $out as the output folder"; exit 1; }

set +e
bash "$here/rdp-call.sh" "${args[@]}"
rc=$?
set -e
# A failed verdict (exit 1 after the report) is judged below, with the checks named.
((rc == 0)) || [[ $rc == 1 && -s $out/report.json ]] || exit $rc

/usr/bin/python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
peer = json.load(open(f"{out}/peer.json"))
phone = json.load(open(f"{out}/softphone.json"))
report = json.load(open(f"{out}/report.json"))
faults = []
def check(cond, text):
    if not cond:
        faults.append(text)
# The main command's verdict, every check judged. This test runs in the sanitizer build on
# what may be a 2-core machine. Held here: loss, the RFC 2833 digits and, on a machine that
# kept real time, the in-band digits, the near end's level and the echo suppression. Printed
# only: the time bounds (first packet, the gap at the switch), which measure the sanitizer build's speed, not the engine's: the main command holds
# them on the optimised build. The switch must not have stopped the call.
verdict = report.get("verdict", {})
held = ["loss engine -> peer", "RFC 2833 digits"]
# Whether the machine kept the call in real time is read from a reference outside the
# engine: the peer's own send timer over the same call (its sends 5 ms or more late). A machine
# too busy for the sanitizer build's audio path makes the engine skip, and the peer then sees
# gaps in the engine's RTP all through the call (16-31 of 60 ms or more on 8 busy cores, with
# the near end's chain off by 6-8 dB and the echo suppression at 12 dB; 0 on a quiet machine);
# its own timer runs late as well: 114-171 late sends over a 14-18 s call, the latest 126-145
# ms, with 14-19 gaps and the in-band digits lost, on 8 cores with the CPU pressure at 90-97 %.
# There the call's audio figures (the in-band digits are heard in the audio too) and its gaps
# measure the machine and are printed. The engine, heavier than the peer, skips before the
# peer's timer does: with the call's processes at real-time priority on that machine, the peer
# was late 13 times and the engine made 8 gaps, so the bound on the peer is kept low. Where the
# peer kept its time, the engine's gaps besides the device switch's (the report finds those by
# their time) are the engine's own, as a blocking call on its media thread makes them (one of
# 160-190 ms every 2 s from a 150 ms sleep every 2 s: 7 in a 15 s call); a quiet machine left
# the engine's sanitizer build 1 of 63 ms with the peer never late.
PEER_OVERRUNS_MAX = 3
GAPS_MAX = 2
timer = report.get("peer_timer")
gaps = report.get("gaps_outside_switch") or []
gaps_text = f"{len(gaps)} gaps of the engine's RTP besides the device switch" + \
    "".join(f", {g.get('ms')} ms at {g.get('at_s')} s" for g in gaps[:6]) + (", ..." if len(gaps) > 6 else "")
check(timer is not None, "no figures of the peer's own timer in the report")
print(f"{gaps_text}; the peer's own timer: {timer}")
if timer is not None and timer.get("overruns", 0) <= PEER_OVERRUNS_MAX:
    held += ["in-band digits", "near end reaches the peer", "echo suppression after 2 s"]
    check(len(gaps) <= GAPS_MAX, f"{gaps_text} (at most {GAPS_MAX}), while the peer's own timer kept the call's time"
          f" ({timer.get('overruns')} sends {timer.get('late_ms')} ms or more late)")
elif timer is not None:
    print(f"the peer's own timer was {timer.get('late_ms')} ms or more late {timer.get('overruns')} times (the latest"
          f" {timer.get('longest_ms')} ms): the machine did not keep the call in real time; {gaps_text} and the"
          " audio figures are printed, not held")
for name, v in verdict.items():
    # A loaded machine can shift the call's schedule so that a pair shows no stretch of far
    # end or near end alone: a figure the call did not show is printed, a measured one held.
    if name in held and not str(v.get("text", "")).startswith("not measured"):
        check(v.get("result") == "PASS", f"{name}: {v.get('text')}")
    else:
        print(f"{name}: {v.get('result')} {v.get('text')}")
check(bool(verdict), "no verdict in the report")
for name in ("RFC 2833 digits", "in-band digits", "echo suppression after 2 s", "near end reaches the peer",
             "first packet", "device switch", "loss engine -> peer"):
    check(verdict.get(name, {}).get("result") in ("PASS", "FAIL"), f"{name} not judged")
gap = report.get("switch_gap_ms")
check(gap is not None and gap < 3000 and not report.get("switch_stopped"),
      f"the call did not go on after the device switch (gap {gap} ms)")
check(phone.get("ok") is True, f"DeskPhone stopped at {phone.get('failed_step')!r}")
# One session for the whole call: a lost or joined channel message would restart it.
check(phone.get("sessions") == 1 and phone.get("session_faults") == 0,
      f"{phone.get('sessions')} sessions, {phone.get('session_faults')} dropped session packets")
# The engine's stream leaves out silent frames (pjmedia's voice activity detection on G.711),
# so only a floor is checked on that side.
check(peer.get("audio_packets_received", 0) >= 50, f"only {peer.get('audio_packets_received')} audio packets from the engine")
check(peer.get("packets_sent", 0) >= 200, f"the peer sent only {peer.get('packets_sent')} packets")
if faults:
    print("FAIL: " + "; ".join(faults))
    sys.exit(1)
print("PASS")
PY
