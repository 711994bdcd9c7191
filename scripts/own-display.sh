#!/usr/bin/env bash
# Runs a command on an X display of its own (a fresh Xvfb, 1920x1080 unless PELMOR_TEST_SCREEN says
# WxH) and on a D-Bus session bus of its own, so window tests can run side by side without seeing each
# other's windows, grabs or application names. Exits with the command's status; whatever the command
# left behind in its process group goes with it, and so does the group when this script is stopped.
set -uo pipefail
# Listing the tests needs no display.
for a in "$@"; do [ "$a" = --gtest_list_tests ] && exec "$@"; done
screen=${PELMOR_TEST_SCREEN:-1920x1080}
work=$(mktemp -d)
child=""
xvfb=""
cleanup() {
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null
    for _ in $(seq 1 40); do kill -0 -- "-$child" 2>/dev/null || break; sleep 0.05; done
    kill -KILL -- "-$child" 2>/dev/null
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
# -displayfd: the server picks a free display number and writes it once it accepts clients.
# -noreset: a program that ends must not reset the server under the next one starting, as a
# desktop session never does.
# Servers starting side by side may pick the same free number; the one that loses ends, and is
# started again.
for attempt in 1 2 3 4 5; do
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  for _ in $(seq 1 600); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$work/display" ] && break
  if kill -0 "$xvfb" 2>/dev/null; then
    echo "own-display: Xvfb gave no display in 30 s" >&2
    exit 1
  fi
  wait "$xvfb" 2>/dev/null
  xvfb=""
  if [ "$attempt" = 5 ]; then
    echo "own-display: Xvfb did not start:" >&2
    tail -5 "$work/xvfb.log" >&2
    exit 1
  fi
done
DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
export DISPLAY
# A session bus that activates no services: nothing (an accessibility bus) is started behind the
# test's back, and nothing outlives it.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
export NO_AT_BRIDGE=1 GTK_A11Y=none
setsid dbus-run-session --config-file="$work/bus.conf" -- "$@" 2> >(grep --line-buffered -v 'Failed to set fd limit' >&2) &
child=$!
wait "$child"
status=$?
exit "$status"
