#!/bin/sh
# Runs a command on a private D-Bus session bus with a gnome-keyring of its own serving the
# Secret Service, in a throw-away home. The keyring and the bus end with the command; its exit
# code is kept. The keyring's password only opens this throw-away keyring (gnome-keyring makes
# no login keyring for an empty one, and storing then waits for a prompt).
set -u
home=$(mktemp -d)
mkdir -m 700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
XDG_RUNTIME_DIR="$home/run" dbus-run-session -- sh -c '
  printf "%s" throwaway | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$keyring" 2>/dev/null; then
      echo "keyring-session: gnome-keyring did not start" >&2
      kill "$keyring" 2>/dev/null
      exit 1
    fi
    sleep 0.1
  done
  # Tests that play a keyring that stops answering pause and resume this process. The session
  # is a test session (tests/support/private-bus.sh).
  ULVO_TEST_KEYRING_PID=$keyring ULVO_TEST_BUS=$DBUS_SESSION_BUS_ADDRESS "$@"
  rc=$?
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  exit $rc
' keyring-session "$@"
rc=$?
rm -rf "$home"
exit $rc
