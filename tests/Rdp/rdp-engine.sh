#!/usr/bin/env bash
# The plug-in's default entry inside a real RDP client, with the real engine: FreeRDP's xfreerdp
# (under Xvfb) loads the plug-in as the static channel add-in "ZaZoDAv" and connects to a
# private xrdp server on 127.0.0.1 as a test user made for this run; the plug-in starts the
# engine "../Sonorel" beside its folder and relays between the channel and the engine; inside
# the session DeskPhone plays the softphone over the channel (its arguments follow "--").
#
# Usage (as root): rdp-engine.sh <libPellory.so> <Sonorel> <DeskPhone> <out folder> -- <DeskPhone args>
# DeskPhone's report goes to <out folder>/softphone.json, its output to <out folder>/deskphone.log,
# and the logs of the run (client with the plug-in's records, engine, xrdp) to <out folder>/logs.
# PULSE_SERVER, when set, reaches the engine (through the client's environment).
#
# Needs what rdp-echo-test.sh needs (README.md here). Everything of the machine stays as it was:
# xrdp's configuration, the add-in folder and the engine's place beside it are private bind
# mounts in a mount namespace of its own; where the engine's place does not exist as a file,
# an empty one is made as the mount point and removed again.
#
# Exits 0 when DeskPhone finished every step, 1 on failure (the reason and the tail of the
# logs printed), 77 when the machine lacks what the run needs. RDP_ENGINE_TIMEOUT (seconds,
# default 150) bounds the run; RDP_ENGINE_PLUGIN_CONFIG adds lines to the plug-in's config.ini
# (e.g. "LogNodes = R = 4" for every log record).

set -euo pipefail

readonly CHANNEL=ZaZoDAv
readonly ADDIN_DIR=/usr/lib/x86_64-linux-gnu/freerdp2
readonly XRDPAPI_DIR=/usr/lib/x86_64-linux-gnu/xrdp
# The whole run, set-up to verdict, is bounded by this many seconds.
readonly RUN_TIMEOUT=${RDP_ENGINE_TIMEOUT:-150}
# "../Sonorel" from the add-in folder.
readonly ENGINE_PATH=/usr/lib/x86_64-linux-gnu/Sonorel

fail() {
    echo "FAIL: $*"
    exit 1
}

# A machine without what the run needs skips the test (CTest's skip code) instead of failing it.
skip() {
    echo "SKIP: $*"
    exit 77
}

# ---------------------------------------------------------------------------------------------
# Inner part: runs inside the private mount namespace, started by the outer part below.
# ---------------------------------------------------------------------------------------------
if [[ "${1:-}" == "--inner" ]]; then
    work=$2
    user=$3
    pids=()

    # shellcheck disable=SC2317  # run by the trap
    inner_cleanup() {
        local pid
        for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
            pid=${pids[i]}
            kill "$pid" 2>/dev/null || true
        done
        for pid in "${pids[@]}"; do
            timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
        done
    }
    trap inner_cleanup EXIT
    trap 'exit 143' TERM INT

    mount --bind "$work/etc-xrdp" /etc/xrdp
    mount --bind "$work/run-xrdp" /run/xrdp
    mount --bind "$work/addin" "$ADDIN_DIR"
    mount --bind "$work/engine/Sonorel" "$ENGINE_PATH"

    xrdp-sesman --nodaemon >"$work/log/sesman.out" 2>&1 &
    pids+=($!)
    xrdp --nodaemon >"$work/log/xrdp.out" 2>&1 &
    pids+=($!)

    # Xvfb picks a free display itself and writes its number to the descriptor we give it.
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/log/xvfb.out" 2>&1 &
    pids+=($!)
    for ((i = 0; i < 100; i++)); do
        [[ -s "$work/display" ]] && break
        sleep 0.1
    done
    display=$(cat "$work/display")
    [[ -n "$display" ]] || fail "Xvfb reported no display"

    port=$(cat "$work/xrdp.port")
    for ((i = 0; i < 100; i++)); do
        if ss -ltn "sport = :$port" | grep -q LISTEN; then break; fi
        sleep 0.1
    done
    ss -ltn "sport = :$port" | grep -q LISTEN || fail "xrdp does not listen on 127.0.0.1:$port"
    # Nothing of the run may be reachable from outside the machine.
    for p in "$port" "$(cat "$work/sesman.port")"; do
        others=$(ss -ltnH "sport = :$p" | awk '{print $4}' | grep -v -x -e "127.0.0.1:$p" -e "\[::1\]:$p" || true)
        [[ -z "$others" ]] || fail "port $p is open beyond the loopback address: $others"
    done

    # A plug-in built with AddressSanitizer needs its run-time loaded first into the client.
    preload=$(ldd "$ADDIN_DIR/lib$CHANNEL-client.so" | awk '/libasan/ {print $3}')

    # The password goes in on standard input: /from-stdin:force asks for it before connecting.
    # The client's and the plug-in's own files (FreeRDP's settings, the plug-in's data and
    # temporary files) stay in this run's folder.
    start_client() {
        local log=$1
        shift
        HOME="$work/client" XDG_CONFIG_HOME="$work/client/config" XDG_DATA_HOME="$work/client/data" \
            TMPDIR="$work/client/tmp" DISPLAY=":$display" LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 \
            PULSE_SERVER="${PULSE_SERVER:-}" xfreerdp /v:127.0.0.1:"$port" /u:"$user" /from-stdin:force /cert:ignore \
            "$@" /size:800x600 -wallpaper /log-level:INFO \
            <"$work/secret/password" >"$log" 2>&1 &
        pids+=($!)
        client=$!
    }

    # xrdp drops what the client sends on a static channel before the session's channel
    # server runs, and after such a loss it forwards nothing more of that channel to the
    # session. The plug-in offers its session as soon as the channel opens, so the session is
    # made first by a client without the plug-in; the client with the plug-in then reconnects
    # to it, where the channel server and DeskPhone are already waiting.
    start_client "$work/log/xfreerdp-first.out"
    for ((i = 0; i < 300; i++)); do
        [[ -e "$work/out/phone.started" ]] && break
        kill -0 "$client" 2>/dev/null || fail "the first xfreerdp ended before the session started"
        sleep 0.1
    done
    [[ -e "$work/out/phone.started" ]] || fail "the session did not start DeskPhone within 30 s"
    kill "$client"
    timeout 10 tail --pid="$client" -f /dev/null || kill -9 "$client" 2>/dev/null || true
    start_client "$work/log/xfreerdp.out" /vc:"$CHANNEL"

    while [[ ! -s "$work/out/peer.rc" ]]; do
        kill -0 "$client" 2>/dev/null || fail "xfreerdp ended before DeskPhone finished"
        refused=$(grep -m1 "VirtualChannelWrite to channel" "$work/log/xfreerdp.out" || true)
        [[ -z "$refused" ]] || fail "the client refused the plug-in's write: ${refused#*] }"
        sleep 0.2
    done
    rc=$(cat "$work/out/peer.rc")
    [[ "$rc" == 0 ]] || fail "DeskPhone exited with $rc ($(grep -m1 -e FAILED -e 'stopped at' "$work/out/peer.log" || echo 'see deskphone.log'))"
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outer part: set-up, the run in its own mount namespace, the verdict and the tear-down.
# ---------------------------------------------------------------------------------------------
if [[ $# -lt 5 || "$5" != "--" ]]; then
    echo "usage: $0 <libPellory.so> <Sonorel> <DeskPhone> <out folder> -- <DeskPhone args>" >&2
    exit 2
fi
plugin=$(realpath "$1")
engine=$(realpath "$2")
peer=$(realpath "$3")
out=$4
shift 5
peer_args=("$@")
[[ -f "$plugin" ]] || fail "no plug-in at $plugin"
[[ -x "$engine" ]] || fail "no engine program at $engine"
[[ -x "$peer" ]] || fail "no DeskPhone program at $peer"
mkdir -p "$out/logs"
out=$(realpath "$out")
[[ $(id -u) -eq 0 ]] || skip "needs root (test user, private mounts, xrdp-sesman)"
for c in xfreerdp xrdp xrdp-sesman Xvfb unshare mount useradd userdel chpasswd ss ps; do
    command -v "$c" >/dev/null || skip "missing command $c"
done
[[ -e "$XRDPAPI_DIR/libxrdpapi.so.0" ]] || skip "missing $XRDPAPI_DIR/libxrdpapi.so.0"
[[ -e /usr/lib/xorg/modules/drivers/xrdpdev_drv.so ]] || skip "missing xorgxrdp"
# The add-in folder below is FreeRDP 2's; another major version looks elsewhere.
[[ -e /usr/lib/x86_64-linux-gnu/libfreerdp-client2.so.2 ]] || skip "xfreerdp is not FreeRDP 2"
unshare -m --propagation private true 2>/dev/null || skip "cannot make a private mount namespace here"
# The client is not built with ThreadSanitizer, whose run-time cannot join it late.
if ldd "$plugin" | grep libtsan >/dev/null; then skip "a ThreadSanitizer build does not run inside the client"; fi

# Runs of the RDP tests share the machine's mount points (the add-in folder, the engine's
# place): one at a time, or one run's clean-up would remove what another has mounted.
exec 9>/run/lock/sonorel-rdp-tests.lock
flock -w 600 9 || fail "another RDP test run holds /run/lock/sonorel-rdp-tests.lock for over 600 s"

work=$(mktemp -d /tmp/rdp-engine.XXXXXX)
user=
created_dirs=()
created_files=()
verdict=FAIL

outer_cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    # The session's channel server logs in the test user's home.
    find "$work/home" -name 'xrdp-chansrv*.log' -exec cp -f {} "$out/logs/" \; 2>/dev/null || true
    if [[ -n "$user" ]] && id "$user" >/dev/null 2>&1; then
        # Whatever of the session is still alive (X server, channel server, session script)
        # runs as the test user.
        local left=()
        mapfile -t left < <(ps -u "$user" -o pid= 2>/dev/null || true)
        if ((${#left[@]})); then
            kill "${left[@]}" 2>/dev/null || true
            sleep 0.5
            mapfile -t left < <(ps -u "$user" -o pid= 2>/dev/null || true)
            if ((${#left[@]})); then kill -9 "${left[@]}" 2>/dev/null || true; fi
        fi
        userdel -r "$user" >/dev/null 2>&1 || userdel "$user" >/dev/null 2>&1 || true
    fi
    for f in "${created_files[@]}"; do
        # Only the empty mount point made here.
        [[ -f "$f" && ! -s "$f" ]] && rm -f "$f"
    done
    for d in "${created_dirs[@]}"; do rmdir "$d" 2>/dev/null || true; done
    # The run's logs stay with the caller: the client's output holds the plug-in's records
    # and the engine's console; the engine's log files lie in the client's data folder.
    cp -f "$work"/log/* "$out/logs/" 2>/dev/null || true
    find "$work/client/data" -name '*.log' -exec cp -f {} "$out/logs/" \; 2>/dev/null || true
    [[ -f "$work/out/peer.log" ]] && cp -f "$work/out/peer.log" "$out/deskphone.log"
    [[ -f "$work/out/softphone.json" ]] && cp -f "$work/out/softphone.json" "$out/softphone.json"
    if [[ $verdict != PASS ]]; then
        for f in "$work"/log/* "$work"/out/peer.log; do
            [[ -f "$f" ]] || continue
            echo "----- ${f#"$work"/} (last lines)"
            tail -n 25 "$f"
        done
        [[ $rc -ne 0 ]] || rc=1
    fi
    rm -rf "$work"
    exit $rc
}
trap outer_cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    local p
    for ((n = 0; n < 50; n++)); do
        p=$((20000 + RANDOM % 30000))
        ss -ltn "sport = :$p" | grep -q LISTEN || { echo "$p"; return; }
    done
    fail "no free port"
}

chmod 711 "$work"
mkdir -p "$work"/{etc-xrdp,run-xrdp,addin,engine,log,out,secret,bin} "$work"/client/{config,data,tmp}
chmod 700 "$work/secret" "$work/log"
chmod 755 "$work/bin" "$work/addin"
cp "$engine" "$work/engine/Sonorel"
chmod 755 "$work/engine/Sonorel"

# The plug-in reads config.ini (and brand.ini) from its own folder: the add-in folder here.
cp "$plugin" "$work/addin/lib$CHANNEL-client.so"
# Its log records go to the client's standard output, and its log files stay in this run's folder.
printf 'VMwareClientEntryPoint=StartVdiSonorel\nLogToCout=true\nLogToFile=%s\n%s\n' "$work/log/plugin" \
    "${RDP_ENGINE_PLUGIN_CONFIG:-}" >"$work/addin/config.ini"
if [[ -f "$(dirname "$plugin")/brand.ini" ]]; then cp "$(dirname "$plugin")/brand.ini" "$work/addin/"; fi
cp "$peer" "$work/bin/DeskPhone"
chmod 755 "$work/bin/DeskPhone"
# Files DeskPhone reads (the ring tone) are copied in: the test user may not reach the caller's.
for ((i = 0; i < ${#peer_args[@]}; i++)); do
    if [[ "${peer_args[i]}" == --ring ]]; then
        cp "${peer_args[i + 1]}" "$work/bin/ring.mp3"
        chmod 644 "$work/bin/ring.mp3"
        peer_args[i + 1]="$work/bin/ring.mp3"
    fi
done

# A user of this run only, with a random password.
user="rdpcall$(printf '%04x' $((RANDOM % 65536)))"
useradd -M -d "$work/home" -s /bin/sh "$user" || fail "cannot create the test user"
mkdir -p "$work/home"
chown "$user" "$work/home" "$work/out"
(umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$work/secret/password")
printf '%s:%s\n' "$user" "$(cat "$work/secret/password")" | chpasswd || fail "cannot set the test user's password"

# Private copies of xrdp's configuration: own ports on 127.0.0.1, own logs, the channel
# allowed, and a session script that runs the peer and records its exit code.
cp -a /etc/xrdp/. "$work/etc-xrdp/"
xrdp_port=$(free_port)
sesman_port=$(free_port)
echo "$xrdp_port" >"$work/xrdp.port"
echo "$sesman_port" >"$work/sesman.port"
sed -i -e "s|^port=3389$|port=tcp://127.0.0.1:$xrdp_port|" \
    -e "s|^fork=true|fork=false|" \
    -e "s|^LogFile=.*|LogFile=$work/log/xrdp.log|" \
    -e "s|^EnableSyslog=.*|EnableSyslog=false|" \
    -e "s|^\[Channels\]$|[Channels]\n$CHANNEL=true|" \
    -e "s|^autorun=$|autorun=Xorg|" \
    "$work/etc-xrdp/xrdp.ini"
sed -i -e "s|^ListenPort=.*|ListenPort=$sesman_port|" \
    -e "s|^ListenAddress=.*|ListenAddress=127.0.0.1|" \
    -e "s|^EnableUserWindowManager=.*|EnableUserWindowManager=false|" \
    -e "s|^X11DisplayOffset=.*|X11DisplayOffset=$((40 + RANDOM % 40))|" \
    -e "s|^KillDisconnected=.*|KillDisconnected=false|" \
    -e "s|^LogFile=xrdp-sesman.log|LogFile=$work/log/sesman.log|" \
    -e "s|^EnableSyslog=.*|EnableSyslog=false|" \
    "$work/etc-xrdp/sesman.ini"
cat >"$work/etc-xrdp/startwm.sh" <<EOF
#!/bin/sh
touch "$work/out/phone.started"
ASAN_OPTIONS=detect_leaks=0 "$work/bin/DeskPhone" --open-timeout 60000 --report "$work/out/softphone.json" $(printf '%q ' "${peer_args[@]}") >"$work/out/peer.log" 2>&1
echo \$? >"$work/out/peer.rc.tmp"
mv "$work/out/peer.rc.tmp" "$work/out/peer.rc"
EOF
chmod 755 "$work/etc-xrdp/startwm.sh"

# The mount points must exist; those made here are removed again (they stay empty: what is
# mounted on them is seen only inside the namespace).
for d in "$ADDIN_DIR" /run/xrdp; do
    if [[ ! -d "$d" ]]; then
        mkdir "$d"
        created_dirs+=("$d")
    fi
done
if [[ ! -e "$ENGINE_PATH" ]]; then
    : >"$ENGINE_PATH"
    created_files+=("$ENGINE_PATH")
fi
[[ -f "$ENGINE_PATH" ]] || fail "$ENGINE_PATH is not a file: the engine cannot be put there"

if timeout --kill-after=10 "$RUN_TIMEOUT" unshare -m --propagation private "$0" --inner "$work" "$user" 9>&-; then
    verdict=PASS
    echo PASS
else
    rc=$?
    [[ $rc == 124 ]] && echo "FAIL: no result within ${RUN_TIMEOUT}s"
    exit 1
fi
