#!/usr/bin/env bash
# Renews the README's pictures in docs/images from the real program: walks the
# first stream through `scripts/run.sh --soundcheck` in headless Chromium and
# the desktop window under Xvfb (tests/pages/first_stream_tour.js, which the
# test suite runs as well) and keeps the pictures small with ImageMagick.
#   scripts/screenshots.sh                          setup and build first
#   ORVESSA_BUILD_DIR=build scripts/screenshots.sh  use that build as it is
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${ORVESSA_BUILD_DIR:-}" ]; then
  build="$ORVESSA_BUILD_DIR"
else
  scripts/setup.sh
  build=build
fi
if [ ! -d tests/pages/node_modules ]; then
  (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error) >&2
fi
status=0
node tests/pages/first_stream_tour.js "$build" docs/images || status=$?
if [ "$status" = 77 ]; then
  echo "screenshots.sh: a tool is missing (see above); no pictures were made" >&2
  exit 1
fi
[ "$status" = 0 ] && ls -l docs/images/*.png
exit "$status"
