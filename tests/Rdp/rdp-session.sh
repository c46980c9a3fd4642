# shellcheck shell=bash disable=SC2154  # work: set by the sourcing script
# What rdp-echo-test.sh and rdp-engine.sh share, sourced by both: a private xrdp server and
# FreeRDP's xfreerdp under Xvfb in a mount namespace of their own, a test user made for the run,
# and the clean-up that leaves the machine as it was (README.md here).
#
# The sourcing script sets RUN_TIMEOUT and, for the inner part, work and user; it writes the
# session script ($work/etc-xrdp/startwm.sh) itself and checks the peer's result.

readonly CHANNEL=ZaZoDAv
readonly ADDIN_DIR=/usr/lib/x86_64-linux-gnu/freerdp2
readonly XRDPAPI_DIR=/usr/lib/x86_64-linux-gnu/xrdp

fail() {
    echo "FAIL: $*"
    exit 1
}

# A command that stops the script through errexit names itself, as fail does: the caller
# reports the first FAIL line, and a bare exit left it nothing to show.
set -E
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/} line $LINENO: \"$BASH_COMMAND\" exited with $?"' ERR

# A machine without what the run needs skips the test (CTest's skip code) instead of failing it.
skip() {
    echo "SKIP: $*"
    exit 77
}

# ---------------------------------------------------------------------------------------------
# Inner part: runs inside the private mount namespace.
# ---------------------------------------------------------------------------------------------

# Mounts the private copies (and each further "source target" pair given), starts xrdp-sesman,
# xrdp and Xvfb, and waits until xrdp listens on the loopback address only.
rdp_inner_start() {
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
    # The built plug-in itself, not a copy: a sanitizer build is 150 MB.
    mount --bind "$(cat "$work/plugin.path")" "$ADDIN_DIR/lib$CHANNEL-client.so"
    while (($# >= 2)); do
        mount --bind "$1" "$2"
        shift 2
    done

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
}

# Variables the client gets beside its own ("NAME=value" each), set by the sourcing script.
client_env=()

# The password goes in on standard input: /from-stdin:force asks for it before connecting.
# The client's and the plug-in's own files (FreeRDP's settings, the plug-in's data and
# temporary files) stay in this run's folder.
start_client() {
    local log=$1
    shift
    env HOME="$work/client" XDG_CONFIG_HOME="$work/client/config" XDG_DATA_HOME="$work/client/data" \
        TMPDIR="$work/client/tmp" DISPLAY=":$display" LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 \
        "${client_env[@]}" xfreerdp /v:127.0.0.1:"$port" /u:"$user" /from-stdin:force /cert:ignore \
        "$@" /size:800x600 -wallpaper /log-level:INFO \
        <"$work/secret/password" >"$log" 2>&1 &
    pids+=($!)
    client=$!
}

# xrdp drops what the client sends on a static channel before the session's channel server
# runs, and after such a loss it forwards nothing more of that channel to the session (a
# channel the peer opens then stays deaf). So the session is made first by a client without
# the plug-in; the client with the plug-in then reconnects to it, where the channel server and
# the peer are already waiting. Returns once the session script wrote $work/out/peer.rc.
# Arguments: the file the session script touches on start, the peer's name for the start and
# for the end in the messages.
rdp_connect_and_wait() {
    local started=$1 start_name=$2 end_name=$3
    start_client "$work/log/xfreerdp-first.out"
    for ((i = 0; i < 300; i++)); do
        [[ -e "$started" ]] && break
        kill -0 "$client" 2>/dev/null || fail "the first xfreerdp ended before the session started"
        sleep 0.1
    done
    [[ -e "$started" ]] || fail "the session did not start $start_name within 30 s"
    # It may have ended on its own by now.
    kill "$client" 2>/dev/null || true
    timeout 10 tail --pid="$client" -f /dev/null || kill -9 "$client" 2>/dev/null || true
    start_client "$work/log/xfreerdp.out" /vc:"$CHANNEL"

    while [[ ! -s "$work/out/peer.rc" ]]; do
        kill -0 "$client" 2>/dev/null || fail "xfreerdp ended before $end_name finished"
        # A write the client refuses is never echoed: no need to wait for the peer's time-out.
        refused=$(grep -m1 "VirtualChannelWrite to channel" "$work/log/xfreerdp.out" || true)
        [[ -z "$refused" ]] || fail "the client refused the plug-in's write: ${refused#*] }"
        sleep 0.2
    done
}

# ---------------------------------------------------------------------------------------------
# Outer part: checks, set-up, the run in its own mount namespace and the tear-down.
# ---------------------------------------------------------------------------------------------

# Skips where the machine lacks what the run needs; then waits for other RDP test runs.
# Argument: the plug-in.
rdp_check_machine() {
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
    if ldd "$1" | grep libtsan >/dev/null; then skip "a ThreadSanitizer build does not run inside the client"; fi

    # Runs of the RDP tests share the machine's mount points (the add-in folder, the engine's
    # place): one at a time, or one run's clean-up would remove what another has mounted.
    exec 9>/run/lock/sonorel-rdp-tests.lock
    flock -w 600 9 || fail "another RDP test run holds /run/lock/sonorel-rdp-tests.lock for over 600 s"
}

user=
created_dirs=()
created_files=()
# shellcheck disable=SC2034  # read by the sourcing script's clean-up
verdict=FAIL

# Ends what is left of the session, removes the test user and the mount points made here.
rdp_remove_session() {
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
}

# The tail of every log of a run that did not pass.
rdp_print_log_tails() {
    for f in "$work"/log/* "$work"/out/peer.log; do
        [[ -f "$f" ]] || continue
        echo "----- ${f#"$work"/} (last lines)"
        tail -n 25 "$f"
    done
}

free_port() {
    local p
    for ((n = 0; n < 50; n++)); do
        p=$((20000 + RANDOM % 30000))
        ss -ltn "sport = :$p" | grep -q LISTEN || { echo "$p"; return; }
    done
    fail "no free port"
}

# The run's folders and the plug-in in the add-in folder, with its config.ini: the entry given
# and further lines, if any. Arguments: the plug-in, the entry, further config.ini lines.
rdp_prepare_work() {
    local plugin=$1
    chmod 711 "$work"
    mkdir -p "$work"/{etc-xrdp,run-xrdp,addin,log,out,secret,bin} "$work"/client/{config,data,tmp}
    chmod 700 "$work/secret" "$work/log"
    chmod 755 "$work/bin" "$work/addin"

    # The plug-in reads config.ini (and brand.ini) from its own folder: the add-in folder here.
    # The built file is mounted on this empty one inside the run's namespace.
    : >"$work/addin/lib$CHANNEL-client.so"
    echo "$plugin" >"$work/plugin.path"
    # Its log records go to the client's standard output, and its log files stay in this run's folder.
    if (($# > 2)); then
        printf 'VMwareClientEntryPoint=%s\nLogToCout=true\nLogToFile=%s\n%s\n' "$2" "$work/log/plugin" "$3" \
            >"$work/addin/config.ini"
    else
        printf 'VMwareClientEntryPoint=%s\nLogToCout=true\nLogToFile=%s\n' "$2" "$work/log/plugin" \
            >"$work/addin/config.ini"
    fi
    if [[ -f "$(dirname "$plugin")/brand.ini" ]]; then cp "$(dirname "$plugin")/brand.ini" "$work/addin/"; fi
}

# A user of this run only, with a random password, and the private copies of xrdp's
# configuration: own ports on 127.0.0.1, own logs and the channel allowed. The session script
# (startwm.sh) is the sourcing script's. Argument: the user name's prefix.
rdp_prepare_session() {
    user="$1$(printf '%04x' $((RANDOM % 65536)))"
    useradd -M -d "$work/home" -s /bin/sh "$user" || fail "cannot create the test user"
    mkdir -p "$work/home"
    chown "$user" "$work/home" "$work/out"
    (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$work/secret/password")
    printf '%s:%s\n' "$user" "$(cat "$work/secret/password")" | chpasswd || fail "cannot set the test user's password"

    cp -a /etc/xrdp/. "$work/etc-xrdp/"
    local xrdp_port sesman_port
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

    # The mount points must exist; those made here are removed again (they stay empty: what is
    # mounted on them is seen only inside the namespace).
    for d in "$ADDIN_DIR" /run/xrdp; do
        if [[ ! -d "$d" ]]; then
            mkdir "$d"
            created_dirs+=("$d")
        fi
    done
}

# Runs the inner part of the sourcing script in its own mount namespace, bounded by
# RUN_TIMEOUT; returns on success, exits 1 otherwise.
rdp_run_inner() {
    if timeout --kill-after=10 "$RUN_TIMEOUT" unshare -m --propagation private "$0" --inner "$work" "$user" 9>&-; then
        return 0
    else
        local rc=$?
        [[ $rc == 124 ]] && echo "FAIL: no result within ${RUN_TIMEOUT}s"
        exit 1
    fi
}
