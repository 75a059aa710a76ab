#!/usr/bin/env bash
# Sets up, builds (release) and runs the Tolva App, starting the background service
# (brax-service) first when none answers yet.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
# Only the programs that run: the manager, the service, the command-line client and the
# helper programs the manager starts (placed beside tolva-app), not the tests and benchmarks.
if [ ! -x ./build/release/app/tolva-app ]; then
  echo "First build of the programs: several minutes on 2 cores." >&2
fi
cmake --build --preset release --target tolva-app brax-service tolva-cli \
  cva-uninstaller-helper cvdeploy tl1

bin=./build/release
if ! "$bin/app/cli/tolva-cli" handshake >/dev/null 2>&1; then
  # Detached from this terminal: the service keeps running after the app and this script end.
  setsid "$bin/service/brax-service" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 50); do
    "$bin/app/cli/tolva-cli" handshake >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "brax-service started (pid $!)"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No display to show a window on: the app's Chromium runs headless. Its debugging port stays
  # closed unless asked for (any local user could drive the page through it).
  echo "No display: the Tolva App window runs headless." >&2
  if [ -n "${TOLVA_REMOTE_DEBUGGING_PORT:-}" ]; then
    echo "Its page can be inspected at http://127.0.0.1:$TOLVA_REMOTE_DEBUGGING_PORT" >&2
  else
    echo "To look at its page, run with TOLVA_REMOTE_DEBUGGING_PORT=9222 and open" >&2
    echo "http://127.0.0.1:9222 (through an SSH tunnel from another machine)." >&2
  fi
fi
exec "$bin/app/tolva-app" "$@"
