#!/usr/bin/env bash
# Sets up, builds (release) and runs the Tolva App, starting the background service
# (brax-service) first when none answers yet.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release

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

if [ -x "$bin/app/tolva-app" ]; then
  exec "$bin/app/tolva-app" "$@"
fi
echo "tolva-app is not built in this tree yet; brax-service is running." >&2
echo "Try: $bin/app/cli/tolva-cli products" >&2
