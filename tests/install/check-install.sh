#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a DESTDIR and checks what a desktop needs of it.
#   check-install.sh BUILD_DIR DESTDIR VERSION
set -euo pipefail
build=$1
dest=$2
version=$3
rm -rf "$dest"
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
root=$dest/usr
id=org.lineplay.lineplay
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

for f in bin/lineplay share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
    share/mime/packages/$id-lrc.xml share/man/man1/lineplay.1.gz \
    share/icons/hicolor/scalable/apps/$id.svg \
    share/doc/lineplay/copyright share/doc/lineplay/changelog.gz; do
    [ -s "$root/$f" ] || fail "$f is not installed"
done
[ -x "$root/bin/lineplay" ] || fail "bin/lineplay is not executable"
for size in 16 22 24 32 48 64 128 256; do
    png=$root/share/icons/hicolor/${size}x$size/apps/$id.png
    file -b "$png" 2>/dev/null | grep -q "PNG image data, $size x $size," ||
        fail "no $size x $size PNG icon: $(file -b "$png" 2>&1)"
done

desktop=$root/share/applications/$id.desktop
echo "== desktop-file-validate $id.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Categories=AudioVideo;Audio;Education;' "$desktop" || fail "desktop entry categories"
grep -qx "Icon=$id" "$desktop" || fail "desktop entry icon"
exec_line=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/bin/$exec_line" ] || fail "the desktop entry starts '$exec_line', which is not installed"

echo "== update-mime-database, and the types the desktop entry opens"
# The system's database and lineplay's lyrics type, built as a package's trigger builds them;
# update-mime-database reads every package file and says what it cannot.
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
mime=$data/mime
mkdir "$mime"
cp -r /usr/share/mime/packages "$mime/packages"
cp "$root/share/mime/packages/$id-lrc.xml" "$mime/packages/"
mime_errors=$(XDG_DATA_HOME=$data XDG_DATA_DIRS=$data update-mime-database "$mime" 2>&1) || fail "update-mime-database: $mime_errors"
[ -z "$mime_errors" ] || fail "update-mime-database: $mime_errors"
grep -qx '50:text/x-lrc:\*\.lrc' "$mime/globs2" || fail "*.lrc is not text/x-lrc: $(grep lrc "$mime/globs2")"
grep -qx 'text/x-lrc text/plain' "$mime/subclasses" || fail "text/x-lrc is not plain text"
mime_types=$(sed -n 's/^MimeType=//p' "$desktop")
[ -n "$mime_types" ] || fail "the desktop entry lists no MimeType"
IFS=';' read -ra listed <<<"$mime_types"
for type in text/x-lrc audio/mpeg; do
    [[ " ${listed[*]} " == *" $type "* ]] || fail "the desktop entry does not open $type"
done
for type in "${listed[@]}"; do
    grep -qx "$type" "$mime/types" || fail "the desktop entry opens $type, which is no MIME type"
done

echo "== appstreamcli validate --no-net $id.metainfo.xml"
appstreamcli validate --no-net --explain "$root/share/metainfo/$id.metainfo.xml" ||
    fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$root/share/metainfo/$id.metainfo.xml" ||
    fail "the metainfo's release is not $version"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
    "$root/share/metainfo/$id.metainfo.xml" || fail "the metainfo does not launch $id.desktop"

grep -q "<project_license>GPL-3.0-or-later</project_license>" \
    "$root/share/metainfo/$id.metainfo.xml" || fail "the metainfo names no project licence"
grep -q "example\.org" "$root/share/metainfo/$id.metainfo.xml" && fail "the metainfo has a placeholder"

echo "== man page"
man=$root/share/man/man1/lineplay.1.gz
warnings=$(gzip -dc "$man" | LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] || fail "man page: $warnings"
gzip -dc "$man" | grep -q "lineplay $version" || fail "man page version"

echo "== copyright and changelog"
grep -qx "License: GPL-3.0-or-later" "$root/share/doc/lineplay/copyright" ||
    fail "the copyright file names no GPL-3.0-or-later licence"
gzip -dc "$root/share/doc/lineplay/changelog.gz" | head -n1 | grep -q "^lineplay ($version) " ||
    fail "the changelog's last entry is not $version"

echo "== $root/bin/lineplay --version"
got=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/bin/lineplay" --version)
echo "$got"
[ "$got" = "lineplay $version" ] || fail "--version printed '$got'"

[ "$failed" -eq 0 ] && echo "all installed files in place"
exit "$failed"
