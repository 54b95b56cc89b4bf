#!/usr/bin/env bash
# `cmake --install` of the release tree into a fresh prefix (one whose path the desktop entry
# must quote and escape): exactly the listed files, each valid for its format, the desktop entry
# naming the installed program, its window class and its icon, and the program starting there.
#   install.sh TREE PREFIX APP_ID VERSION
source "$(dirname "$0")/lib.sh"
tree=$1 prefix=$2 id=$3 version=$4

rm -rf "$prefix"
cmake --install "$tree" --prefix "$prefix" >/dev/null
same_lines "installed files" "$(expected_files "$id")" "$(files_under "$prefix")"
# The manifest lists the same files (what `xargs rm < install_manifest.txt` removes).
same_lines "install_manifest.txt" "$(expected_files "$id")" \
  "$(while read -r f || [ -n "$f" ]; do echo "${f#"$prefix/"}"; done <"$tree/install_manifest.txt" | LC_ALL=C sort)"

entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" ||
  fail "appstreamcli refused the metainfo file"

# Exec quoted, with the prefix's % written %% (a field code otherwise).
same_lines "Exec" "\"${prefix//%/%%}/bin/ulvo\"" "$(entry_value "$entry" Exec)"
for kv in "Type=Application" "Name=ULVO" "Icon=$id" "StartupWMClass=$id" "Categories=Game;" "Terminal=false"; do
  same_lines "${kv%%=*}" "${kv#*=}" "$(entry_value "$entry" "${kv%%=*}")"
done
meta="$prefix/share/metainfo/$id.metainfo.xml"
grep -qF "<id>$id</id>" "$meta" || fail "the metainfo's id is not $id"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$meta" || fail "the metainfo launches another entry"
grep -qF "<release version=\"$version\"" "$meta" || fail "the metainfo's release is not $version"

icons="$prefix/share/icons/hicolor"
for size in 32 128 256; do
  same_lines "the ${size}px icon" "PNG ${size}x${size}" \
    "$(identify -format '%m %wx%h' "$icons/${size}x${size}/apps/$id.png")"
done
# The scalable icon is the same mark: drawn at 256 pixels it matches the 256-pixel icon.
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
rsvg-convert -w 256 -h 256 "$icons/scalable/apps/$id.svg" -o "$work/svg.png"
# (compare ends with 1 when the pictures differ at all.)
rmse=$({ compare -metric RMSE "$icons/256x256/apps/$id.png" "$work/svg.png" null: 2>&1 || true; } | sed -n 's/.*(\(.*\)).*/\1/p')
awk -v e="$rmse" 'BEGIN { exit !(e != "" && e < 0.02) }' || fail "the scalable icon differs from the PNG (RMSE $rmse)"

# The program runs from the prefix: without a display it writes its start line and ends with 1.
set +e
LOCALAPPDATA="$work" env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/ulvo" >/dev/null 2>"$work/err"
code=$?
set -e
[ "$code" -eq 1 ] || fail "the installed program ended with $code: $(cat "$work/err")"
grep -q '^ULVO starting (behind=false) api=' "$work/err" || fail "no start line: $(cat "$work/err")"
