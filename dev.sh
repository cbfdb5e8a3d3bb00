#!/usr/bin/env bash
# Builds, runs and tests lineplay, installing the Debian packages it needs first.
#   ./dev.sh run         build and start the program
#   ./dev.sh test        build with -Werror and run the suite, then again under
#                        AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer
#   ./dev.sh bench       build optimised and run the benchmarks under bench/
#   ./dev.sh screenshot  redraw docs/screenshot.png under Xvfb
#   ./dev.sh fuzz [SECONDS]  fuzz the lyrics reader and the decoder, SECONDS each (default 60)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"

BUILD_PKGS=(build-essential cmake pkg-config qt6-base-dev libgl-dev libmpg123-dev libpulse-dev
    libuchardet-dev)
RUN_PKGS=(fonts-wqy-microhei fonts-dejavu-core)
TEST_PKGS=(libmp3lame-dev pulseaudio pulseaudio-utils)
BENCH_PKGS=(ffmpeg findutils)
SHOT_PKGS=(xvfb xauth)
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

run_suite() {
    local dir=$1
    shift
    env "$@" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600
}

# A private sound server with a silent sink whose monitor the tests record; stopped on exit.
start_sound_server() {
    local exports
    exports=$(scripts/test-sound-server.sh start) || {
        echo "the test sound server did not start" >&2
        exit 1
    }
    eval "$exports"
    trap 'scripts/test-sound-server.sh stop' EXIT
}

case "${1:-}" in
run)
    need "${BUILD_PKGS[@]}" "${RUN_PKGS[@]}"
    configure_and_build build-run -DLINEPLAY_TESTS=OFF
    exec ./build-run/app/lineplay
    ;;
test)
    need "${BUILD_PKGS[@]}" "${RUN_PKGS[@]}" "${TEST_PKGS[@]}"
    start_sound_server
    configure_and_build build -DLINEPLAY_WERROR=ON
    run_suite build
    configure_and_build build-asan -DLINEPLAY_WERROR=ON \
        -DLINEPLAY_SANITIZE=address,undefined
    run_suite build-asan ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    configure_and_build build-tsan -DLINEPLAY_WERROR=ON \
        -DLINEPLAY_SANITIZE=thread
    run_suite build-tsan "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
    ;;
bench)
    need "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${BENCH_PKGS[@]}"
    [ -n "${PULSE_SERVER:-}" ] || start_sound_server
    configure_and_build build-bench -DCMAKE_BUILD_TYPE=Release -DLINEPLAY_BENCH=ON
    for b in build-bench/bench/bench_*; do
        if [ -f "$b" ] && [ -x "$b" ]; then
            echo "== ${b##*/}"
            "$b"
        fi
    done
    ;;
screenshot)
    need "${BUILD_PKGS[@]}" "${RUN_PKGS[@]}" "${TEST_PKGS[@]}" "${SHOT_PKGS[@]}"
    configure_and_build build -DLINEPLAY_WERROR=ON # as ./dev.sh test leaves it
    scripts/screenshot.sh build docs/screenshot.png
    ;;
fuzz)
    need "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${FUZZ_PKGS[@]}"
    exec tests/fuzz/run.sh "${2:-60}"
    ;;
*)
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
