#!/bin/sh
# Makes the macOS app icon from the program's SVG icon with Debian tools
# (rsvg-convert from librsvg2-bin, png2icns from icnsutils):
#   scripts/make-icns.sh [out.icns]     default packaging/macos/Orvessa.icns
# The result is the same bytes for the same SVG, so the committed icon can be
# checked against the SVG (test macos_bundle_files). Run it after changing
# packaging/linux/orvessa.svg and commit the new icon.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/packaging/macos/Orvessa.icns"}
for tool in rsvg-convert png2icns; do
    command -v "$tool" >/dev/null || { echo "make-icns: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pngs=""
for size in 16 32 48 128 256 512; do
    rsvg-convert -w "$size" -h "$size" "$root/packaging/linux/orvessa.svg" -o "$work/icon_$size.png"
    pngs="$pngs $work/icon_$size.png"
done
# shellcheck disable=SC2086  # one word per picture
png2icns "$work/icon.icns" $pngs >/dev/null
mv "$work/icon.icns" "$out"
