#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs a lineplay .deb on a fresh Debian 12 and runs it there: an optional check of the
# package's declared dependencies, not part of ./dev.sh test. Needs root and the network to
# deb.debian.org.
#   scripts/deb-check.sh [lineplay_*.deb]   (default: the newest one in build-deb/)
# The bare Debian 12 system (debootstrap, minbase) is made once and kept as a tarball in
# $LINEPLAY_CHROOT_CACHE (default ~/.cache/lineplay); every run unpacks a new copy of it, so
# each check starts from the same untouched system.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

mirror=http://deb.debian.org/debian
cache=${LINEPLAY_CHROOT_CACHE:-$HOME/.cache/lineplay}
base=$cache/debian12-minbase.tar

deb=${1:-}
if [ -z "$deb" ]; then
    deb=$(ls -t build-deb/lineplay_*.deb 2>/dev/null | head -n1 || true)
fi
[ -n "$deb" ] && [ -f "$deb" ] || {
    echo "no lineplay_*.deb given and none in build-deb/ (./dev.sh deb makes one)" >&2
    exit 2
}
[ "$(id -u)" -eq 0 ] || {
    echo "debootstrap and chroot need root" >&2
    exit 2
}
command -v debootstrap >/dev/null || {
    echo "debootstrap is not installed (apt-get install debootstrap)" >&2
    exit 2
}
if ! curl -fsI --max-time 15 "$mirror/dists/bookworm/Release" >/dev/null 2>&1 &&
    ! wget -q --spider --timeout=15 "$mirror/dists/bookworm/Release" 2>/dev/null; then
    echo "$mirror cannot be reached: this check needs the network" >&2
    exit 3
fi

if [ ! -f "$base" ]; then
    echo "== making a bare Debian 12 system (once; kept in $base)"
    mkdir -p "$cache"
    fresh=$(mktemp -d "$cache/debootstrap.XXXXXX")
    debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
        echo "debootstrap failed; see $cache/debootstrap.log" >&2
        rm -rf "$fresh"
        exit 1
    }
    tar -C "$fresh" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$fresh"
fi

root=$(mktemp -d /tmp/lineplay-debcheck.XXXXXX)
cleanup() {
    umount "$root/dev/pts" 2>/dev/null || true
    umount "$root/proc" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
chmod 755 "$root" # apt fetches as _apt, which must reach its folders
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount -t devpts devpts "$root/dev/pts"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }

echo "== apt-get install ./$name on a fresh Debian 12"
in_root apt-get update -q
in_root sh -c "cd /tmp && apt-get install -y --no-install-recommends ./$name"
echo "== lineplay --version"
in_root lineplay --version
echo "== lineplay --help"
in_root lineplay --help
echo "== installed files"
in_root dpkg -L lineplay
