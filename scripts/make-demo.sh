#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the demo lesson in demo/ once: a few English sentences spoken by espeak-ng, a second of
# silence after each, encoded with lame, and their LRC lyrics with a Chinese translation (each
# Chinese line shares its English line's time, so pressing either plays the sentence). The
# result is kept in the repository; run this again only to change the lesson.
# Needs espeak-ng, sox and lame.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

out=demo
name="Demo lesson"
rate=32000  # MPEG-1 Layer III: every line starts at once
gap=1.0     # seconds of silence after each sentence
lead=0.5    # seconds of silence before the first

english=(
    "Good morning. My name is Lin."
    "I am learning English, one sentence at a time."
    "Listen to each sentence, then say it again."
    "The train to the city leaves at nine o'clock."
    "Could you speak a little more slowly, please?"
    "Thank you for your help. See you tomorrow."
)
chinese=(
    "早上好。我叫林。"
    "我正在一句一句地学英语。"
    "听每一句，然后再说一遍。"
    "去城里的火车九点钟出发。"
    "请你说得慢一点，好吗？"
    "谢谢你的帮助。明天见。"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

stamp() { # seconds -> mm:ss.xx
    awk -v t="$1" 'BEGIN { m = int(t / 60); printf "%02d:%05.2f", m, t - 60 * m }'
}

lrc="$work/lesson.lrc"
{
    echo "[ti:$name]"
    echo "[ar:lineplay]"
    echo "[by:scripts/make-demo.sh]"
} >"$lrc"

sox -n -r "$rate" -c 1 "$work/lead.wav" trim 0 "$lead"
sox -n -r "$rate" -c 1 "$work/gap.wav" trim 0 "$gap"
parts=("$work/lead.wav")
t=$lead
for i in "${!english[@]}"; do
    espeak-ng -v en-us -s 140 -w "$work/raw$i.wav" "${english[$i]}"
    sox "$work/raw$i.wav" -r "$rate" -c 1 "$work/s$i.wav"
    # The line starts a little before its sentence, inside the silence before it.
    start=$(awk -v t="$t" 'BEGIN { s = t - 0.3; print (s < 0 ? 0 : s) }')
    echo "[$(stamp "$start")]${english[$i]}" >>"$lrc"
    echo "[$(stamp "$start")]${chinese[$i]}" >>"$lrc"
    t=$(awk -v t="$t" -v d="$(soxi -D "$work/s$i.wav")" -v g="$gap" 'BEGIN { print t + d + g }')
    parts+=("$work/s$i.wav" "$work/gap.wav")
done
sox "${parts[@]}" "$work/lesson.wav"
lame --quiet -m m -b 40 --resample 32 --tt "$name" --ta lineplay "$work/lesson.wav" "$out/$name.mp3"
cp "$lrc" "$out/$name.lrc"
du -b "$out/$name.mp3" "$out/$name.lrc"
