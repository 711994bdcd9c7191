#!/usr/bin/env bash
# Runs a command on an X display of its own (a fresh Xvfb, 1920x1080 unless PELMOR_TEST_SCREEN says
# WxH) and on a D-Bus session bus of its own, so window tests can run side by side without seeing each
# other's windows, grabs or application names. Exits with the command's status.
set -uo pipefail
# Listing the tests needs no display.
for a in "$@"; do [ "$a" = --gtest_list_tests ] && exec "$@"; done
screen=${PELMOR_TEST_SCREEN:-1920x1080}
displayfile=$(mktemp)
# -displayfd: the server picks a free display number and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -f "$displayfile"
}
trap cleanup EXIT
for _ in $(seq 1 200); do
  [ -s "$displayfile" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "own-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$displayfile" ] || { echo "own-display: Xvfb gave no display in 10 s" >&2; exit 1; }
DISPLAY=":$(tr -d '[:space:]' <"$displayfile")"
export DISPLAY
# No accessibility bus: it would be started on the private session bus for every window.
export NO_AT_BRIDGE=1 GTK_A11Y=none
dbus-run-session -- "$@"
