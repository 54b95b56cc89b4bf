#!/usr/bin/env bash
# The configure step refuses what a release build or a package must not be, with a message that
# says why, before it generates anything; and the release builds that may be still configure
# (the bench preset: no key, the fixture's key handed to its own Core in code).
#   refusals.sh SOURCE_DIR WORK FIXTURE_KEY
source "$(dirname "$0")/lib.sh"
src=$1 work=$2 fixture=$3
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
good_key=$(openssl genpkey -algorithm ed25519 | openssl pkey -pubout -outform DER | tail -c 32 | base64)
# The same 32 bytes but for unused bits set in the last letter: a text that decodes to no key.
bad_bits=${good_key:0:42}$(printf '%s' "${good_key:42:1}" | tr 'AEIMQUYcgkosw048' 'BFJNRVZdhlptx159')=

# Each case: what the message must hold | the configure arguments, one per line.
cases=(
  "ULVO_TEST_ROOTS lets the program trust whatever roots its environment names: only a Debug build may have it, not a RelWithDebInfo build.|--preset
release
-DULVO_TEST_ROOTS=ON"
  "ULVO_AUTOMATION lets a WebDriver drive the program: only a Debug build may have it, not a Release build.|-DCMAKE_BUILD_TYPE=Release
-DULVO_AUTOMATION=ON"
  "not a build without CMAKE_BUILD_TYPE.|-DULVO_TEST_ROOTS=ON"
  "not a Release build.|-G
Ninja Multi-Config
-DCMAKE_CONFIGURATION_TYPES=Debug;Release
-DULVO_AUTOMATION=ON"
  "ULVO_MANIFEST_PUBLIC_KEY is the test fixture's key, whose private half is in the sources (tests/fake/signed_game.cpp): only a Debug build may take it, not a MinSizeRel build.|-DCMAKE_BUILD_TYPE=MinSizeRel
-DULVO_MANIFEST_PUBLIC_KEY=$fixture"
  "A package needs the product's manifest key: without one it installs no game.|--preset
package"
  "the test fixture's key|--preset
package
-DULVO_MANIFEST_PUBLIC_KEY=$fixture"
  "A package is made from a release build (RelWithDebInfo, Release or MinSizeRel), not a debug build|--preset
package
-DCMAKE_BUILD_TYPE=debug
-DULVO_MANIFEST_PUBLIC_KEY=$good_key"
  "ULVO_MANIFEST_PUBLIC_KEY is not an Ed25519 public key in standard base64|--preset
package
-DULVO_MANIFEST_PUBLIC_KEY=$bad_bits"
  "ULVO_MANIFEST_PUBLIC_KEY is not an Ed25519 public key in standard base64|--preset
release
-DULVO_MANIFEST_PUBLIC_KEY=${good_key%=}"
)
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  want=${c%%|*}
  mapfile -t args <<<"${c#*|}"
  tree="$work/$n"
  if (cd "$src" && cmake "${args[@]}" -S . -B "$tree" >"$work/$n.out" 2>&1); then
    fail "configure with ${args[*]} was not refused"
  fi
  # CMake wraps long messages: compare the text with its line breaks and indents taken out.
  text=$(tr -s ' \n' '  ' <"$work/$n.out")
  grep -qF -- "$want" <<<"$text" || fail "configure with ${args[*]} failed without \"$want\": $(cat "$work/$n.out")"
  [ ! -e "$tree/build.ninja" ] && [ ! -e "$tree/Makefile" ] ||
    fail "configure with ${args[*]} generated a build before it refused"
done

# A release build with the test switches off configures, with no key (make bench) and with one.
for args in "--preset bench" "--preset release -DULVO_MANIFEST_PUBLIC_KEY=$good_key"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  (cd "$src" && cmake $args -B "$work/$n" >"$work/$n.out" 2>&1) || fail "configure with $args failed: $(cat "$work/$n.out")"
  rm -rf "$work/$n"
done
