#!/usr/bin/env bash
# Sets up and builds, then runs every test (GoogleTest through ctest). Tests
# start the services they need themselves: a PulseAudio daemon, local
# gateways, Xvfb, headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -f tests/pages/package.json ] && [ ! -d tests/pages/node_modules ]; then
  (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error) >&2
fi
ctest --test-dir build --output-on-failure --timeout 300 "$@"
