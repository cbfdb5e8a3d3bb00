#!/usr/bin/env bash
# A private sound server for the tests, with a null sink whose monitor the tests record and a
# second one that stands in for a microphone.
#   eval "$(scripts/test-sound-server.sh start [pulseaudio|pipewire])"
#                                    starts it and prints the exports that point clients at it
#   scripts/test-sound-server.sh stop
# Everything lives in the folder LINEPLAY_SOUND_DIR names (runtime folder, logs, process ids),
# so servers in different folders never meet; stop ends exactly the processes that start
# recorded there, by their ids.
# The default sink is lineplay_test (LINEPLAY_TEST_SINK): what the program plays goes there. The
# default source is the monitor of the sink lineplay_mic (LINEPLAY_TEST_MIC_SINK): what a test
# plays into that sink (paplay --device=lineplay_mic) is what a recording from the default source
# hears, as if spoken into a microphone. Its format is s16le 44100 Hz mono.
#
# pulseaudio (the default): the sink runs with norewinds=1: without it the null sink plays at
# half speed and its monitor drops audio. Its format is s16le 44100 Hz stereo, so a stream in
# that format reaches the monitor sample for sample.
# pipewire: pipewire, wireplumber and pipewire-pulse on a session bus of their own, all with
# the folder as their runtime folder and home. The null sink works in float at the graph's
# rate (48000 Hz), so what a 44100 Hz stream plays reaches the monitor resampled twice.
set -euo pipefail

state=${LINEPLAY_SOUND_DIR:-/tmp/lineplay-sound-$(id -u)}
sink=lineplay_test
mic=lineplay_mic # the sink whose monitor is the default source
pids=$state/pids # every process start left running, one id a line
# $state/server.pid: the one of them that serves clients (a test freezes or kills it)

# Waits up to 5 s for the pulse-protocol socket to answer.
wait_for_server() {
    local address=$1 log=$2
    for _ in $(seq 100); do
        PULSE_SERVER=$address pactl info >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    echo "the test sound server did not start; see $log" >&2
    return 1
}

# Starts a program detached from this script, in its own session, and records its id.
spawn() {
    local log=$1
    shift
    setsid "$@" </dev/null >"$log" 2>&1 &
    echo $! >>"$pids"
}

start_pulseaudio() {
    cat >"$state/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$state/runtime/native
load-module module-null-sink sink_name=$sink format=s16le rate=44100 channels=2 norewinds=1
load-module module-null-sink sink_name=$mic format=s16le rate=44100 channels=1 norewinds=1
set-default-sink $sink
set-default-source $mic.monitor
PA
    # Root runs it too (CI does): --system is not wanted, so only the warning is silenced.
    env -u PULSE_SERVER XDG_RUNTIME_DIR="$state/runtime" HOME="$state/home" \
        pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \
        --log-target=file:"$state/pulse.log" -F "$state/default.pa" \
        --disable-shm=yes >/dev/null 2>&1
    address=unix:$state/runtime/native
    wait_for_server "$address" "$state/pulse.log" || return 1
    cat "$state/runtime/pulse/pid" >>"$pids"
    cp "$state/runtime/pulse/pid" "$state/server.pid"
}

start_pipewire() {
    local bus=unix:path=$state/bus
    dbus-daemon --session --address="$bus" --fork --print-pid=3 3>>"$pids" \
        >"$state/dbus.log" 2>&1
    (
        export XDG_RUNTIME_DIR=$state/runtime PIPEWIRE_RUNTIME_DIR=$state/runtime \
            HOME=$state/home XDG_CONFIG_HOME=$state/home/.config \
            XDG_STATE_HOME=$state/home/.local/state DBUS_SESSION_BUS_ADDRESS=$bus
        unset PULSE_SERVER PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
        spawn "$state/pipewire.log" pipewire
        for _ in $(seq 100); do
            [ -S "$state/runtime/pipewire-0" ] && break
            sleep 0.05
        done
        spawn "$state/wireplumber.log" wireplumber
        spawn "$state/pipewire-pulse.log" pipewire-pulse
        echo $! >"$state/server.pid"
    )
    address=unix:$state/runtime/pulse/native
    wait_for_server "$address" "$state/pipewire-pulse.log" || return 1
    PULSE_SERVER=$address pactl load-module module-null-sink sink_name=$mic channels=1 \
        rate=44100 >/dev/null
    PULSE_SERVER=$address pactl load-module module-null-sink sink_name=$sink channels=2 \
        >/dev/null
    # wireplumber makes the new sinks the defaults once it has seen them.
    local ready=
    for _ in $(seq 100); do
        PULSE_SERVER=$address pactl set-default-sink $sink 2>/dev/null &&
            [ "$(PULSE_SERVER=$address pactl get-default-sink)" = $sink ] && ready=1 && break
        sleep 0.05
    done
    if [ -z "$ready" ]; then
        echo "the test sound server has no default sink $sink; see $state/*.log" >&2
        return 1
    fi
    for _ in $(seq 100); do
        PULSE_SERVER=$address pactl set-default-source $mic.monitor 2>/dev/null &&
            [ "$(PULSE_SERVER=$address pactl get-default-source)" = $mic.monitor ] && return 0
        sleep 0.05
    done
    echo "the test sound server has no default source $mic.monitor; see $state/*.log" >&2
    return 1
}

# Ends every process in the pids file: politely, then after 5 s for good.
stop_all() {
    local pid list=
    [ -f "$pids" ] && list=$(cat "$pids")
    # A folder that an older version of this script started records only PulseAudio's own pid
    # file: that id counts while it still names a pulseaudio.
    if [ -f "$state/runtime/pulse/pid" ]; then
        pid=$(cat "$state/runtime/pulse/pid")
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = pulseaudio ] && list="$list $pid"
    fi
    [ -n "$list" ] || return 0
    for pid in $list; do
        kill -CONT "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    for _ in $(seq 100); do
        local alive=0
        for pid in $list; do
            kill -0 "$pid" 2>/dev/null && alive=1
        done
        ((alive)) || break
        sleep 0.05
    done
    for pid in $list; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -f "$pids" "$state/server.pid"
}

case "${1:-}" in
start)
    kind=${2:-pulseaudio}
    stop_all
    mkdir -p "$state/runtime" "$state/home"
    chmod 700 "$state/runtime"
    # A killed server leaves its pid file; the id in it may belong to another process by now.
    rm -f "$state/runtime/pulse/pid"
    case $kind in
    pulseaudio) start_pulseaudio || exit 1 ;;
    pipewire) start_pipewire || {
        stop_all
        exit 1
    } ;;
    *)
        echo "unknown sound server $kind: pulseaudio or pipewire" >&2
        exit 2
        ;;
    esac
    echo "export PULSE_SERVER=$address"
    echo "export LINEPLAY_TEST_SINK=$sink"
    echo "export LINEPLAY_TEST_MIC_SINK=$mic"
    echo "export LINEPLAY_TEST_SOUND_SERVER=$kind"
    ;;
stop)
    stop_all
    ;;
*)
    echo "usage: $0 start [pulseaudio|pipewire] | stop" >&2
    exit 2
    ;;
esac
