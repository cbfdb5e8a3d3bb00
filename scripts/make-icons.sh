#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Redraws the PNG icons in dist/icons/ from the SVG (needs rsvg-convert: librsvg2-bin). The
# PNGs are kept in the repository, so a build needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../dist/icons"
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" org.lineplay.lineplay.svg -o "org.lineplay.lineplay-$size.png"
done
