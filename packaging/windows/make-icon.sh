#!/usr/bin/env bash
# Draws the SVG icon at the sizes Windows asks for (small icons, the Start menu, Explorer's large
# views) and packs them into one .ico; the 256-pixel image stays PNG, as Windows expects.
# Usage: make-icon.sh ICON.svg OUT.ico
set -euo pipefail
svg=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
small=()
for size in 16 24 32 48 64; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/$size.png"
  small+=("$work/$size.png")
done
rsvg-convert -w 256 -h 256 "$svg" -o "$work/256.png"
icotool -c -o "$out.tmp" "${small[@]}" --raw="$work/256.png"
mv "$out.tmp" "$out"
