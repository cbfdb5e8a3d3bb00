#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds, runs and tests lineplay, installing the Debian packages it needs first.
#   ./dev.sh run         build and start the program on the demo lesson
#   ./dev.sh test        build with -Werror and run the suite, then again under
#                        AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer;
#                        the suites that play, each time on PulseAudio and on PipeWire
#   ./dev.sh bench       build optimised and run the benchmarks under bench/
#   ./dev.sh screenshot  redraw docs/screenshot.png under Xvfb
#   ./dev.sh deb         build build-deb/lineplay_*.deb and check it with lintian
#                        (scripts/deb-check.sh tries it on Debian 12)
#   ./dev.sh fuzz [SECONDS]  fuzz the lyrics reader and the decoder, SECONDS each (default 60)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"

BUILD_PKGS=(build-essential cmake pkg-config qt6-base-dev libgl-dev libmpg123-dev libpulse-dev
    libuchardet-dev librubberband-dev libfftw3-dev qt6-tools-dev qt6-l10n-tools libsqlite3-dev
    libmp3lame-dev zlib1g-dev libopencc-dev libavformat-dev libavcodec-dev libswresample-dev
    libavutil-dev libsndfile1-dev)
RUN_PKGS=(fonts-wqy-microhei fonts-dejavu-core libopencc-data)
TEST_PKGS=(unzip pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse
    wireplumber libspa-0.2-modules dbus-daemon dbus-bin espeak-ng desktop-file-utils appstream
    xvfb xauth xdotool groff-base file sox ffmpeg opus-tools vorbis-tools flac shared-mime-info)
BENCH_PKGS=(ffmpeg findutils mpv sox)
SHOT_PKGS=(xvfb xauth)
DEB_PKGS=(dpkg-dev file lintian)
FUZZ_PKGS=(clang libclang-rt-14-dev)

jobs=$(nproc 2>/dev/null || echo 2)

# Installs whatever of the given packages is missing: as root directly, else through sudo,
# else says the one line to run.
need() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    local apt=(apt-get install -y --no-install-recommends "${missing[@]}")
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${apt[@]}"
    elif command -v sudo >/dev/null 2>&1; then
        sudo apt-get update -qq
        sudo DEBIAN_FRONTEND=noninteractive "${apt[@]}"
    else
        echo "lineplay needs Debian packages that are not installed. Run as root:" >&2
        echo "  apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# configure_and_build DIR [cmake options...]
# Every option is given each time, since a build folder remembers what an earlier command set
# (a folder configured without the tests must get them back).
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINEPLAY_TESTS=ON \
        -DLINEPLAY_BENCH=OFF -DLINEPLAY_WERROR=OFF -DLINEPLAY_SANITIZE= "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# run_suite DIR [NAME=VALUE...] [-- CTEST-OPTIONS...]
run_suite() {
    local dir=$1 envs=()
    shift
    while (($#)) && [ "$1" != -- ]; do
        envs+=("$1")
        shift
    done
    (($#)) && shift
    env "${envs[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" \
        --timeout 600 "$@"
}

# Private sound servers with a silent sink whose monitor the tests record, each in a folder of
# this run's own (so runs at once never meet); stopped on exit by the ids they recorded.
# start_sound_server KIND VAR: starts a pulseaudio or pipewire server and sets the array VAR
# to the NAME=VALUE settings that point the tests at it.
sound_root=
start_sound_server() {
    local kind=$1 exports line
    local -n settings=$2
    if [ -z "$sound_root" ]; then
        local parent=${LINEPLAY_SOUND_DIR:-${TMPDIR:-/tmp}}
        mkdir -p "$parent"
        sound_root=$(mktemp -d "$parent/lineplay-sound.XXXXXX")
        trap stop_sound_servers EXIT
    fi
    exports=$(LINEPLAY_SOUND_DIR=$sound_root/$kind scripts/test-sound-server.sh start "$kind") || {
        echo "the $kind test sound server did not start" >&2
        exit 1
    }
    settings=()
    while read -r line; do
        settings+=("${line#export }")
    done <<<"$exports"
}
stop_sound_servers() {
    local dir
    [ -n "$sound_root" ] || return 0
    for dir in "$sound_root"/*/; do
        [ -d "$dir" ] && LINEPLAY_SOUND_DIR=${dir%/} scripts/test-sound-server.sh stop || true
    done
    rm -rf "$sound_root"
}
# fresh_sound_servers: both servers started anew (pulse and pipewire set for them), so that
# each pass plays on servers no earlier pass has worn with its thousands of streams and sinks.
fresh_sound_servers() {
    stop_sound_servers
    sound_root=
    start_sound_server pulseaudio pulse
    start_sound_server pipewire pipewire
}

case "${1:-}" in
run)
    need "${BUILD_PKGS[@]}" "${RUN_PKGS[@]}"
    configure_and_build build-run -DLINEPLAY_TESTS=OFF
    exec ./build-run/app/lineplay "demo/Demo lesson.lrc"
    ;;
test)
    need "${BUILD_PKGS[@]}" "${RUN_PKGS[@]}" "${TEST_PKGS[@]}"
    configure_and_build build -DLINEPLAY_WERROR=ON
    fresh_sound_servers
    run_suite build "${pulse[@]}"
    # The tests that play through the server, once more on PipeWire's pulse server.
    run_suite build "${pipewire[@]}" -- -L '^sound$'
    configure_and_build build-asan -DLINEPLAY_WERROR=ON \
        -DLINEPLAY_SANITIZE=address,undefined
    asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    fresh_sound_servers
    run_suite build-asan "${pulse[@]}" "${asan_env[@]}"
    # One suite at a time: slowed by the sanitizer, suites that play at once on one PipeWire
    # server miss their deadlines (lines not heard, a few ms more heard), each alone passes.
    run_suite build-asan "${pipewire[@]}" "${asan_env[@]}" -- -L '^sound$' -j 1
    configure_and_build build-tsan -DLINEPLAY_WERROR=ON \
        -DLINEPLAY_SANITIZE=thread
    tsan_env=("TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp")
    fresh_sound_servers
    run_suite build-tsan "${pulse[@]}" "${tsan_env[@]}"
    run_suite build-tsan "${pipewire[@]}" "${tsan_env[@]}" -- -L '^sound$' -j 1
    ;;
bench)
    need "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${BENCH_PKGS[@]}"
    bench_env=()
    [ -n "${PULSE_SERVER:-}" ] || start_sound_server pulseaudio bench_env
    configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DLINEPLAY_BENCH=ON
    # What the window remembers (its settings and practice history) goes to the build folder,
    # not the user's.
    export XDG_CONFIG_HOME=$PWD/build-bench/config
    export XDG_DATA_HOME=$PWD/build-bench/data
    for b in build-bench/bench/bench_*; do
        if [ -f "$b" ] && [ -x "$b" ]; then
            echo "== ${b##*/}"
            env "${bench_env[@]}" "$b"
        fi
    done
    ;;
screenshot)
    need "${BUILD_PKGS[@]}" "${RUN_PKGS[@]}" "${TEST_PKGS[@]}" "${SHOT_PKGS[@]}"
    configure_and_build build -DLINEPLAY_WERROR=ON # as ./dev.sh test leaves it
    scripts/screenshot.sh build docs/screenshot.png
    ;;
deb)
    need "${BUILD_PKGS[@]}" "${DEB_PKGS[@]}"
    cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DLINEPLAY_TESTS=OFF -DLINEPLAY_BENCH=OFF -DLINEPLAY_WERROR=OFF -DLINEPLAY_SANITIZE= \
        >/dev/null
    cmake --build build-deb -j "$jobs"
    rm -f build-deb/lineplay_*.deb
    (cd build-deb && cpack -G DEB)
    ls build-deb/lineplay_*.deb
    # Debian's own checks: an error fails the build, warnings are shown.
    lintian --fail-on error build-deb/lineplay_*.deb
    ;;
fuzz)
    need "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${FUZZ_PKGS[@]}"
    exec tests/fuzz/run.sh "${2:-60}"
    ;;
*)
    sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
