#!/usr/bin/env bash
# A private PulseAudio server for the tests, with one null sink whose monitor the tests record.
#   eval "$(scripts/test-sound-server.sh start)"   prints the exports that point clients at it
#   scripts/test-sound-server.sh stop
# The sink runs with norewinds=1: without it the null sink plays at half speed and its monitor
# drops audio. The sink's format is s16le 44100 Hz stereo, so a stream in that format reaches
# the monitor sample for sample.
set -euo pipefail

state=${LINEPLAY_SOUND_DIR:-/tmp/lineplay-sound-$(id -u)}
sink=lineplay_test

case "${1:-}" in
start)
    "$0" stop >/dev/null 2>&1 || true
    mkdir -p "$state/runtime" "$state/home"
    chmod 700 "$state/runtime"
    cat >"$state/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$state/runtime/native
load-module module-null-sink sink_name=$sink format=s16le rate=44100 channels=2 norewinds=1
set-default-sink $sink
PA
    # Root runs it too (CI does): --system is not wanted, so only the warning is silenced.
    env -u PULSE_SERVER XDG_RUNTIME_DIR="$state/runtime" HOME="$state/home" \
        pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \
        --log-target=file:"$state/pulse.log" -F "$state/default.pa" \
        --disable-shm=yes >/dev/null 2>&1
    for _ in $(seq 100); do
        [ -S "$state/runtime/native" ] && break
        sleep 0.05
    done
    if ! PULSE_SERVER="unix:$state/runtime/native" pactl info >/dev/null 2>&1; then
        echo "the test sound server did not start; see $state/pulse.log" >&2
        exit 1
    fi
    echo "export PULSE_SERVER=unix:$state/runtime/native"
    echo "export LINEPLAY_TEST_SINK=$sink"
    ;;
stop)
    if [ -f "$state/runtime/pulse/pid" ]; then
        kill "$(cat "$state/runtime/pulse/pid")" 2>/dev/null || true
    fi
    pkill -f "pulseaudio -n .*$state/default.pa" 2>/dev/null || true
    ;;
*)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
