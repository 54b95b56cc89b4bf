#!/bin/sh
# Runs a command on the D-Bus session that the tests made for themselves (scripts/test and
# keyring-session.sh name it in ULVO_TEST_BUS), else on a private session of its own, in a
# throw-away home and runtime folder: whatever a test stores in a keyring never reaches the
# session, and so the keyring, of the user who ran it. Its exit code is the command's.
set -u
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ "$DBUS_SESSION_BUS_ADDRESS" = "${ULVO_TEST_BUS:-}" ]; then
  exec "$@"
fi
if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "private-bus: a test needs a D-Bus session of its own, and dbus-run-session is not installed" >&2
  exit 1
fi
home=$(mktemp -d)
mkdir -m 700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run" \
  dbus-run-session -- sh -c 'ULVO_TEST_BUS="$DBUS_SESSION_BUS_ADDRESS" exec "$@"' private-bus "$@"
rc=$?
rm -rf "$home"
exit $rc
