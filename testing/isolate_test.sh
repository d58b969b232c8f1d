#!/usr/bin/env bash
# testing/isolate.sh keeps a test apart from a Halvenor that runs beside it: with a listener
# at the machine-wide hand-over socket and one on the test server's port, as the user's own
# program and another test run would have them, the isolated command finds neither, and has
# a display and a session bus of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
socket=/tmp/com_halvenor_desktop_si.sock
# A user's Halvenor that runs here already plays its own part; the stand-in takes what is free.
python3 - "$socket" <<'PY' &
import os, socket, sys, time
if not os.path.exists(sys.argv[1]):
    unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); unix.bind(sys.argv[1]); unix.listen(8)
try:
    tcp = socket.socket(); tcp.bind(("127.0.0.1", 47311)); tcp.listen(8)
except OSError:
    pass
time.sleep(60)
PY
listener=$!
mine=$([ -e "$socket" ] && echo no || echo yes)
trap 'kill $listener 2>/dev/null || true; [ "$mine" = yes ] && rm -f "$socket"' EXIT
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { echo "the stand-in for the user's program did not start" >&2; exit 1; }

set +e
"$here/isolate.sh" bash -c '
  set -e
  test ! -e /tmp/com_halvenor_desktop_si.sock || { echo "the user'\''s socket is reachable"; exit 1; }
  python3 -c "import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 47311))" \
    || { echo "the port is taken by the program outside"; exit 1; }
  test "$DISPLAY" = ":7" || { echo "not the display of its own: $DISPLAY"; exit 1; }
  xdpyinfo >/dev/null || { echo "its display does not answer"; exit 1; }
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId \
    >/dev/null || { echo "no session bus of its own"; exit 1; }
'
status=$?
set -e
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || { echo "isolation failed (status $status)" >&2; exit 1; }
# Outside, all is as it was.
[ -S "$socket" ] || { echo "the socket outside went away" >&2; exit 1; }
echo "isolated"
