#!/usr/bin/env bash
# `dpkg -i` of the package on this machine, then `dpkg -r`: installed, the program starts from
# /usr/bin, and afterwards nothing of it is left. Needs root; skipped (77) without it, and when
# ulvo-app is already installed here, which the test leaves alone. Concurrent runs (other work
# trees' tests on this machine) take turns on a machine-wide lock, and a run that fails half way
# still removes the package.
#   dpkg.sh TREE APP_ID VERSION
source "$(dirname "$0")/lib.sh"
tree=$1 id=$2 version=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: dpkg -i and dpkg -r need root"
  exit 77
fi
deb=$(ls "$tree"/ulvo-app_*.deb)

exec 9>/run/lock/ulvo-app-package-test.lock
flock -w 900 9 || fail "another package test held the lock for 15 minutes"
status() { dpkg-query -W -f='${db:Status-Abbrev}' ulvo-app 2>/dev/null || true; }
if [ "$(status)" != "" ] && [ "$(status)" != "un " ]; then
  echo "skipped: ulvo-app is installed on this machine ($(status)); the test does not replace it"
  exit 77
fi

# dpkg refuses to run while another dpkg or apt holds its lock: wait for it, up to 10 minutes.
dpkg_retrying() {
  local out deadline=$((SECONDS + 600))
  while :; do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    if ! grep -q 'lock' <<<"$out" || [ $SECONDS -ge $deadline ]; then
      echo "$out" >&2
      return 1
    fi
    sleep 2
  done
}

# What of the package's paths is there before: those must be there after, the rest gone.
paths=$(dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | sed 's|/$||; /^$/d' | LC_ALL=C sort)
before=$(while read -r p; do [ -e "$p" ] && echo "$p"; done <<<"$paths" || true)

installed=false
remove() {
  if $installed; then dpkg_retrying -r ulvo-app >/dev/null || echo "could not remove ulvo-app" >&2; fi
}
trap remove EXIT
installed=true
dpkg_retrying -i "$deb" >/dev/null || fail "dpkg -i failed"

same_lines "the status after dpkg -i" "ii " "$(status)"
same_lines "the installed version" "$version" "$(dpkg-query -W -f='${Version}' ulvo-app)"
same_lines "the installed files" "$(expected_files "$id" | sed 's|^|/usr/|')" \
  "$(dpkg -L ulvo-app | while read -r p; do [ -d "$p" ] || echo "$p"; done | LC_ALL=C sort)"
desktop-file-validate "/usr/share/applications/$id.desktop" || fail "the installed desktop entry is refused"
# Its libraries are there: without a display it gets as far as its start line and ends with 1.
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-package-XXXXXX")
set +e
LOCALAPPDATA="$work" env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/ulvo >/dev/null 2>"$work/err"
code=$?
set -e
err=$(cat "$work/err")
rm -rf "$work"
[ "$code" -eq 1 ] && grep -q '^ULVO starting ' <<<"$err" || fail "/usr/bin/ulvo ended with $code: $err"

installed=false
dpkg_retrying -r ulvo-app >/dev/null || fail "dpkg -r failed"
same_lines "the status after dpkg -r" "" "$(status | sed 's/^un $//')"
after=$(while read -r p; do [ -e "$p" ] && echo "$p"; done <<<"$paths" || true)
same_lines "the package's paths left after dpkg -r" "$before" "$after"
left=$(ls /var/lib/dpkg/info/ulvo-app.* 2>/dev/null || true)
same_lines "dpkg's own files of the package" "" "$left"
