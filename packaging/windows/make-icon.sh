#!/usr/bin/env bash
# Makes the Windows icon from the program's SVG with Debian's tools:
#   make-icon.sh <icon.svg> <out.ico>
# rsvg-convert (librsvg2-bin) draws each size the shell asks for at 100 % to
# 200 %, icotool (icoutils) packs them; the 256-pixel image is kept as PNG.
set -euo pipefail
svg=$1
out=$2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
images=()
for size in 16 20 24 32 40 48 64 256; do
  rsvg-convert -w "$size" -h "$size" -f png -o "$work/$size.png" "$svg"
  [ "$size" = 256 ] && images+=(--raw="$work/$size.png") || images+=("$work/$size.png")
done
icotool -c -o "$out.tmp" "${images[@]}"
mv "$out.tmp" "$out"
