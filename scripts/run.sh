#!/usr/bin/env bash
# Sets up and builds, then starts the program: the desktop entry (window)
# when a display is available, otherwise the console entry in this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/src/start_local/start_local
else
  exec build/src/quilmar/server/quilmar_server
fi
