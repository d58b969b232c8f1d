#!/usr/bin/env bash
# Runs one test program apart from everything of the machine's and the user's: a /tmp of
# its own (where the hand-over socket of every Halvenor lies), a network namespace of its own
# with only the loopback up (the test web server's fixed port), and a display (Xvfb) and
# session bus of its own, started inside. So the program that the tests start never meets the
# user's running Halvenor, nor the programs of a test run beside it.
#
# As root it makes mount and network namespaces; as another user it makes them inside an
# unprivileged user namespace (the user is root there). Where neither can be made, the test
# is skipped with status 77, which CTest reports as skipped, and the reason on standard error.
#
# Usage: testing/isolate.sh <program> [args...]
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then
  namespaces=(unshare --mount --net --propagation private)
else
  namespaces=(unshare --user --map-root-user --mount --net --propagation private)
fi
if ! "${namespaces[@]}" sh -c 'mount -t tmpfs tmpfs /tmp' 2>/dev/null; then
  echo "isolate.sh: skipped: no private /tmp and network namespace can be made here" \
    "(${namespaces[*]}); as another user than root this needs unprivileged user namespaces" >&2
  exit 77
fi
for tool in Xvfb xdpyinfo dbus-run-session ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "isolate.sh: skipped: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 77
  fi
done

exec "${namespaces[@]}" bash -c '
  set -euo pipefail
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  ip link set lo up
  export XDG_RUNTIME_DIR=/tmp/xdg-runtime
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  # Any display number is free: the X sockets live under this /tmp and in this network
  # namespace only.
  Xvfb :7 -screen 0 1920x1080x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
  xvfb=$!
  trap "kill $xvfb 2>/dev/null || true" EXIT
  for _ in $(seq 100); do xdpyinfo -display :7 >/dev/null 2>&1 && break; sleep 0.1; done
  export DISPLAY=:7
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  dbus-run-session -- "$@"
' isolate "$@"
