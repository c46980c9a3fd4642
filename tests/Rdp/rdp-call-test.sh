#!/usr/bin/env bash
# The main command's call as a test: runs rdp-call.sh with the given arguments (skipping with
# 77 where it cannot run) and checks what the RTP peer saw: audio both ways, little loss,
# the DTMF digits sent in the stream, in order, one session for the whole call, and a first
# packet within a few seconds of StreamStartData.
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
((rc == 0)) || exit $rc

/usr/bin/python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
peer = json.load(open(f"{out}/peer.json"))
phone = json.load(open(f"{out}/softphone.json"))
faults = []
def check(cond, text):
    if not cond:
        faults.append(text)
check(phone.get("ok") is True, f"DeskPhone stopped at {phone.get('failed_step')!r}")
# One session for the whole call: a lost or joined channel message would restart it.
check(phone.get("sessions") == 1 and phone.get("session_faults") == 0,
      f"{phone.get('sessions')} sessions, {phone.get('session_faults')} dropped session packets")
# The engine's stream leaves out silent frames (pjmedia's voice activity detection on G.711),
# so only a floor is checked on that side.
check(peer.get("audio_packets_received", 0) >= 50, f"only {peer.get('audio_packets_received')} audio packets from the engine")
check(peer.get("packets_sent", 0) >= 200, f"the peer sent only {peer.get('packets_sent')} packets")
check(peer.get("loss_percent", 100) <= 5, f"loss {peer.get('loss_percent')} %")
check(peer.get("rfc2833_digits", "") == "123#", f"telephone events {peer.get('rfc2833_digits')!r}, not '123#'")
first, start = peer.get("first_packet_ns"), phone.get("stream_start_ns", 0)
check(first is not None and start > 0 and 0 <= first - start < 5e9,
      f"first packet {first} vs StreamStartData sent at {start}")
if faults:
    print("FAIL: " + "; ".join(faults))
    sys.exit(1)
print("PASS")
PY
