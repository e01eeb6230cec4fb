#!/usr/bin/env bash
# Builds the Debian package orvessa_<version>_amd64.deb (CPack) into dist/,
# or into the directory given as the first argument.
#   scripts/package-deb.sh              setup and build, then package build/
#   ORVESSA_BUILD_DIR=build scripts/package-deb.sh /tmp/out
#                                       package that existing build, no setup
# Install it with: sudo apt install ./dist/orvessa_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dist}")
if [ -n "${ORVESSA_BUILD_DIR:-}" ]; then
  build="$ORVESSA_BUILD_DIR"
else
  scripts/setup.sh
  build=build
fi
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >&2)
rm -rf "$out/_CPack_Packages"
ls "$out"/orvessa_*_amd64.deb
