#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in build-fuzz and runs each for
# SECONDS (default 60), both at once. What a run finds that adds coverage is merged into the
# kept corpus under tests/fuzz/corpus/ (commit it); a crash, leak or timeout leaves its input
# in build-fuzz/artifacts/ and fails the run.
#   tests/fuzz/run.sh [SECONDS]      (./dev.sh fuzz [SECONDS] installs clang first)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."

seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || {
    echo "SECONDS must be a whole number, not '$seconds'" >&2
    exit 2
}
build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

# The project's code gets coverage feedback (fuzzer-no-link); only the two targets link
# libFuzzer's main. Qt, uchardet and libmpg123 are the distribution's, uninstrumented.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINEPLAY_TESTS=ON -DLINEPLAY_BENCH=OFF \
    -DLINEPLAY_WERROR=OFF -DLINEPLAY_SANITIZE=address,undefined,fuzzer-no-link \
    -DLINEPLAY_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_lyrics fuzz_decoder lineplay_fuzzseeds

rm -rf "$build/seeds" "$build/found" "$build/artifacts"
mkdir -p "$build/artifacts"
"$build/tests/fuzz/lineplay_fuzzseeds" "$build/seeds/lyrics" "$build/seeds/decoder"

# -max_len: a lyrics file longer than a line is cut to; a few seconds of low-rate audio.
declare -A maxLen=([lyrics]=8192 [decoder]=8192)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for target in lyrics decoder; do
    kept=tests/fuzz/corpus/$target
    mkdir -p "$kept" "$build/found/$target"
    # New inputs go to found/ (the first folder); the kept corpus and the seeds are read only.
    "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=1 \
        -max_len="${maxLen[$target]}" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" \
        "$build/found/$target" "$kept" "$build/seeds/$target" >"$build/fuzz-$target.log" 2>&1 &
    pids+=($!)
done
status=0
for i in 0 1; do
    wait "${pids[$i]}" || status=1
done

for target in lyrics decoder; do
    echo "== $target: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build/fuzz-$target.log" |
        sed 's/.*: /runs: /') (log: $build/fuzz-$target.log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$build/fuzz-$target.log" || true
    # Only inputs that reach code the kept corpus does not: the corpus grows, never churns.
    "$build/tests/fuzz/fuzz_$target" -merge=1 -max_len="${maxLen[$target]}" \
        "tests/fuzz/corpus/$target" "$build/seeds/$target" "$build/found/$target" \
        >"$build/merge-$target.log" 2>&1 || status=1
    echo "   kept corpus: $(find "tests/fuzz/corpus/$target" -type f | wc -l) inputs"
done
if ((status != 0)) || [ -n "$(ls -A "$build/artifacts")" ]; then
    echo "fuzzing found a fault: inputs in $build/artifacts/" >&2
    exit 1
fi
