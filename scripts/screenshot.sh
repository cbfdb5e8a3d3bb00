#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Redraws the README's screenshot of the demo lesson with the real window under Xvfb.
#   scripts/screenshot.sh BUILD_DIR OUT.png
set -euo pipefail
build=${1:?build folder}
out=${2:?output png}
cmake --build "$build" --target lineplay_screenshot -j "$(nproc)"
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/tests/support/lineplay_screenshot" \
    "$(readlink -f "$(dirname "$0")/../demo/Demo lesson.lrc")" "$out"
