#!/usr/bin/env bash
# The main command's call as a test: runs rdp-call.sh with the given arguments (skipping with
# 77 where it cannot run) and holds the call to the same verdict as the main command (the
# report's checks: loss, the digits of both kinds exactly, the near end reaching the peer, the
# echo suppression, the first packet, the device switch), plus audio both ways and one session
# for the whole call.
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
# The main command's verdict: every check judged, none failed.
for name, v in report.get("verdict", {}).items():
    check(v.get("result") != "FAIL", f"{name}: {v.get('text')}")
check(bool(report.get("verdict")) and report.get("verdict_passed") is True, "no verdict in the report")
for name in ("RFC 2833 digits", "in-band digits", "echo suppression after 2 s", "near end reaches the peer",
             "first packet", "device switch", "loss engine -> peer"):
    check(report.get("verdict", {}).get(name, {}).get("result") == "PASS", f"{name} not judged")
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
