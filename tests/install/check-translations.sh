#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every text the program shows through tr() has its Chinese translation: lupdate reads the
# sources into a copy of the translation file, and no message may come out unfinished (a new
# text, or one whose source changed, shows in English to a Chinese user).
#   check-translations.sh LUPDATE SOURCE_DIR TS_FILE
set -euo pipefail
lupdate=$1 source_dir=$2 ts=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$ts" "$work/check.ts"
cd "$source_dir"
# lupdate passes over a tr() it cannot give a context (a free function's): that text would never
# be translated, so that warning fails the check too. (A class without Q_OBJECT whose tr() calls
# QCoreApplication::translate with its own name is read under that name: that warning is noise.)
"$lupdate" -no-obsolete -locations none -silent \
    app desktop library playback practice review analysis store dictation -ts "$work/check.ts" \
    2>"$work/warnings"
if grep 'cannot be called without context' "$work/warnings" >&2; then
    exit 1
fi
unfinished=$(grep -c 'type="unfinished"' "$work/check.ts" || true)
if [ "$unfinished" != 0 ]; then
    echo "$unfinished texts have no translation in $ts; run" >&2
    echo "  cmake --build BUILD --target update_translations  and translate them:" >&2
    grep -B2 'type="unfinished"' "$work/check.ts" | grep '<source>' >&2
    exit 1
fi
if ! cmp -s "$ts" "$work/check.ts"; then
    echo "$ts is not as lupdate writes it from the sources (obsolete or moved texts):" >&2
    diff -u "$ts" "$work/check.ts" | head -40 >&2
    exit 1
fi
echo "every text has its translation"
