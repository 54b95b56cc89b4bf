#!/usr/bin/env bash
# The Debian package as dpkg sees it: its fields, exactly the installed files under /usr with
# their modes, a dependency on the package of every library the program links (dpkg-shlibdeps),
# and a stripped program that holds the configured manifest key and none of the test switches.
#   deb.sh TREE APP_ID VERSION FIXTURE_KEY
source "$(dirname "$0")/lib.sh"
tree=$1 id=$2 version=$3 fixture_key=$4

debs=("$tree"/ulvo-app_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single package in $tree: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
same_lines "the package's name" "$tree/ulvo-app_${version}_$arch.deb" "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
same_lines Package ulvo-app "$(field Package)"
same_lines Version "$version" "$(field Version)"
same_lines Architecture "$arch" "$(field Architecture)"
same_lines Section games "$(field Section)"
same_lines Recommends xdg-utils "$(field Recommends)"

# Files with their modes and owners; folders only hold them.
expected=$(expected_files "$id" | awk '{ print ($0 == "bin/ulvo" ? "-rwxr-xr-x" : "-rw-r--r--"), "root/root", "./usr/" $0 }')
same_lines "the package's files" "$expected" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)"

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
program="$work/usr/bin/ulvo"
same_lines "Exec in the package" '"/usr/bin/ulvo"' "$(entry_value "$work/usr/share/applications/$id.desktop" Exec)"

# Every library the program needs comes from a package that Depends names.
depends=$(field Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no libraries in the program"
for lib in $needed; do
  # "pkg:arch, other:arch: /path" for each file of that name.
  owners=$(dpkg -S "*/$lib" 2>/dev/null | sed -n 's|: /.*||p' | sed 's/, /\n/g; s/:[^\n]*//g' | sort -u)
  [ -n "$owners" ] || fail "no installed package holds $lib"
  grep -qxFf <(printf '%s\n' $owners) <<<"$depends_names" ||
    fail "Depends names none of $(echo $owners), which hold $lib: $depends"
done
printf '%s\n' "$depends" | grep -qE '(^|, )libc6 \(>= [0-9.]+\)' || fail "Depends has no versioned libc6: $depends"

debug_sections=$(readelf -S "$program" | grep -c '\.debug_' || true)
[ "$debug_sections" -eq 0 ] || fail "the packaged program is not stripped"
grep -qaF "$(cat "$tree/test-key.pub")" "$program" || fail "the packaged program does not hold the configured key"
grep -qaF "$fixture_key" "$program" && fail "the packaged program holds the test fixture's key"
grep -qaF ULVO_TEST_ROOTS "$program" && fail "the packaged program reads ULVO_TEST_ROOTS"
exit 0
