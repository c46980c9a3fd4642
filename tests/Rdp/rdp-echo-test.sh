#!/usr/bin/env bash
# Echo test of the plug-in inside a real RDP client: FreeRDP's xfreerdp (under Xvfb) loads the
# plug-in as the static channel add-in "ZaZoDAv" and connects to a private xrdp server on
# 127.0.0.1 as a test user made for this run; inside that session RdpEchoPeer opens the channel
# through xrdp's libxrdpapi and checks that the plug-in, in echo mode, sends every byte back.
#
# Usage (as root): rdp-echo-test.sh <libPellory.so> <RdpEchoPeer>
# Needs the Debian packages freerdp2-x11, xrdp, xorgxrdp, xvfb, iproute2 (ss) and procps (ps), and
# util-linux's unshare. FreeRDP 2 loads the plug-in through its extended entry, which accepts
# channel writes from the plug-in's own threads.
#
# Everything of the machine stays as it was: xrdp, xrdp-sesman and the add-in folder see
# private copies through bind mounts in a mount namespace of their own, the servers listen on
# 127.0.0.1 on ports free at the start, and the test user is removed again on every exit path.
# The user's password is random per run, kept in a root-only file and given to the client on
# its standard input, never on a command line or in a log.
#
# Prints PASS or FAIL (with the reason and the tail of the logs) and exits 0 only on PASS.
# RDP_ECHO_TIMEOUT (seconds, default 150) bounds the run; RDP_ECHO_KEEP=1 keeps the logs.

set -euo pipefail

readonly CHANNEL=ZaZoDAv
readonly ADDIN_DIR=/usr/lib/x86_64-linux-gnu/freerdp2
readonly XRDPAPI_DIR=/usr/lib/x86_64-linux-gnu/xrdp
# The whole run, set-up to verdict, is bounded by this many seconds.
readonly RUN_TIMEOUT=${RDP_ECHO_TIMEOUT:-150}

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
            xfreerdp /v:127.0.0.1:"$port" /u:"$user" /from-stdin:force /cert:ignore \
            "$@" /size:800x600 -wallpaper /log-level:INFO \
            <"$work/secret/password" >"$log" 2>&1 &
        pids+=($!)
        client=$!
    }

    # A channel the peer opens in the session's first moments, before the session's channel
    # server knows it, can stay deaf (the first chunk then never comes back). So the session
    # is made first by a client without the plug-in; the client with the plug-in reconnects
    # to it once the peer waits for the channel.
    start_client "$work/log/xfreerdp-first.out"
    for ((i = 0; i < 300; i++)); do
        [[ -e "$work/out/peer.started" ]] && break
        kill -0 "$client" 2>/dev/null || fail "the first xfreerdp ended before the session started"
        sleep 0.1
    done
    [[ -e "$work/out/peer.started" ]] || fail "the session did not start RdpEchoPeer within 30 s"
    kill "$client"
    timeout 10 tail --pid="$client" -f /dev/null || kill -9 "$client" 2>/dev/null || true
    start_client "$work/log/xfreerdp.out" /vc:"$CHANNEL"

    while [[ ! -s "$work/out/peer.rc" ]]; do
        kill -0 "$client" 2>/dev/null || fail "xfreerdp ended before the peer finished"
        # A write the client refuses is never echoed: no need to wait for the peer's time-out.
        refused=$(grep -m1 "VirtualChannelWrite to channel" "$work/log/xfreerdp.out" || true)
        [[ -z "$refused" ]] || fail "the client refused the plug-in's write: ${refused#*] }"
        sleep 0.2
    done
    rc=$(cat "$work/out/peer.rc")
    [[ "$rc" == 0 ]] || fail "RdpEchoPeer exited with $rc"
    # The plug-in's side: one whole run of counters, in order.
    grep -qx "Packet received, percent: 100" "$work/log/xfreerdp.out" ||
        fail "the plug-in did not report the completed run"
    ! grep -q "Test failed" "$work/log/xfreerdp.out" || fail "the plug-in saw the counters out of order"
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outer part: set-up, the run in its own mount namespace, the verdict and the tear-down.
# ---------------------------------------------------------------------------------------------
[[ $# -eq 2 ]] || { echo "usage: $0 <libPellory.so> <RdpEchoPeer>" >&2; exit 2; }
plugin=$(realpath "$1")
peer=$(realpath "$2")
[[ -f "$plugin" ]] || fail "no plug-in at $1"
[[ -x "$peer" ]] || fail "no peer program at $2"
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

work=$(mktemp -d /tmp/rdp-echo.XXXXXX)
user=
created_dirs=()
verdict=FAIL

outer_cleanup() {
    local rc=$?
    trap - EXIT INT TERM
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
    for d in "${created_dirs[@]}"; do rmdir "$d" 2>/dev/null || true; done
    if [[ $verdict != PASS ]]; then
        for f in "$work"/log/* "$work"/out/peer.log; do
            [[ -f "$f" ]] || continue
            echo "----- ${f#"$work"/} (last lines)"
            tail -n 25 "$f"
        done
        [[ $rc -ne 0 ]] || rc=1
    fi
    if [[ -n "${RDP_ECHO_KEEP:-}" ]]; then
        rm -rf "$work/secret"
        echo "logs kept in $work"
    else
        rm -rf "$work"
    fi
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
mkdir -p "$work"/{etc-xrdp,run-xrdp,addin,log,out,secret,bin} "$work"/client/{config,data,tmp}
chmod 700 "$work/secret" "$work/log"
chmod 755 "$work/bin" "$work/addin"

# The plug-in reads config.ini (and brand.ini) from its own folder: the add-in folder here.
cp "$plugin" "$work/addin/lib$CHANNEL-client.so"
# Its log records go to the client's standard output, and its log files stay in this run's folder.
printf 'VMwareClientEntryPoint=VMwareEchoTest\nLogToCout=true\nLogToFile=%s\n' "$work/log/plugin" \
    >"$work/addin/config.ini"
if [[ -f "$(dirname "$plugin")/brand.ini" ]]; then cp "$(dirname "$plugin")/brand.ini" "$work/addin/"; fi
cp "$peer" "$work/bin/RdpEchoPeer"
chmod 755 "$work/bin/RdpEchoPeer"

# A user of this run only, with a random password.
user="rdpecho$(printf '%04x' $((RANDOM % 65536)))"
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
touch "$work/out/peer.started"
ASAN_OPTIONS=detect_leaks=0 "$work/bin/RdpEchoPeer" 60000 >"$work/out/peer.log" 2>&1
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

if timeout --kill-after=10 "$RUN_TIMEOUT" unshare -m --propagation private "$0" --inner "$work" "$user" 9>&-; then
    verdict=PASS
    echo "----- peer"
    cat "$work/out/peer.log"
    echo PASS
else
    rc=$?
    [[ $rc == 124 ]] && echo "FAIL: no result within ${RUN_TIMEOUT}s"
    exit 1
fi
