# Shared by the package tests: failing with a reason, and comparing lists line by line.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# same_lines WHAT EXPECTED ACTUAL: both as newline-separated text; a difference fails with a diff.
same_lines() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1:" >&2
    diff -u --label expected --label found <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    exit 1
  fi
}

# The files (and links) under a folder, relative to it, sorted.
files_under() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
}

# The installed files, relative to the prefix, for the application identifier $1.
expected_files() {
  printf '%s\n' \
    bin/ulvo \
    "share/applications/$1.desktop" \
    "share/icons/hicolor/128x128/apps/$1.png" \
    "share/icons/hicolor/256x256/apps/$1.png" \
    "share/icons/hicolor/32x32/apps/$1.png" \
    "share/icons/hicolor/scalable/apps/$1.svg" \
    "share/metainfo/$1.metainfo.xml" | LC_ALL=C sort
}

# A desktop entry's value of KEY in its [Desktop Entry] group, as written.
entry_value() {
  sed -n "/^\[Desktop Entry\]/,/^\[/{s/^$2=//p}" "$1"
}
