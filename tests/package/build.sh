#!/usr/bin/env bash
# Makes the Debian package the way `make package` does, in a tree of its own (TREE) and with a
# throw-away manifest key, which it leaves in TREE/test-key.pub for the other package tests.
#   build.sh SOURCE_DIR TREE
source "$(dirname "$0")/lib.sh"
src=$1 tree=$2

# A new Ed25519 key for each run; its private half is never kept.
key=$(openssl genpkey -algorithm ed25519 | openssl pkey -pubout -outform DER | tail -c 32 | base64)
[ ${#key} -eq 44 ] || fail "openssl made no key: '$key'"

mkdir -p "$tree"
rm -f "$tree"/*.deb "$tree/test-key.pub"
(cd "$src" && cmake --preset package -B "$tree" -DULVO_MANIFEST_PUBLIC_KEY="$key" >/dev/null)
cmake --build "$tree" -j "${JOBS:-2}" --target package
echo "$key" >"$tree/test-key.pub"
