#!/usr/bin/env bash
# Remakes the launcher's pictures in assets/ from pictures.py:
#   icon.png (256 x 256 RGBA), logo.png (512 x 256 RGBA), and the tiles
#   tile_racing.jpg and tile_brimlo.jpg (880 x 520 baseline JPEG, 3 components,
#   about 70-80 KB: a little film grain, at the best quality that fits 80 KB).
#   installer_wizard.bmp (164 x 314, 24-bit BMP): the picture of the Windows
#   installer's finish page.
# Needs python3, rsvg-convert (librsvg2-bin) and ImageMagick; the DejaVu fonts
# must be installed for the lettering.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
assets=$(dirname "$here")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/pictures.py" "$work"
for name in icon logo tile_racing tile_brimlo installer_wizard; do
  rsvg-convert "$work/$name.svg" -o "$work/$name.png"
done

for name in icon logo; do
  convert "$work/$name.png" -strip -define png:color-type=6 "PNG32:$assets/$name.png"
done

for name in tile_racing tile_brimlo; do
  convert "$work/$name.png" -seed 7 -attenuate 0.3 +noise Gaussian -alpha off "$work/$name.grain.png"
  for quality in 95 94 93 92 91 90 89 88 87 86 85 84 83 82 81 80 78 76 74 72 70; do
    convert "$work/$name.grain.png" -strip -colorspace sRGB -type TrueColor -interlace none \
      -sampling-factor 2x2,1x1,1x1 -quality "$quality" "$work/$name.jpg"
    [ "$(stat -c %s "$work/$name.jpg")" -le 81920 ] && break
  done
  cp "$work/$name.jpg" "$assets/$name.jpg"
done
# The installer system reads uncompressed BMPs of 24 bits.
convert "$work/installer_wizard.png" -strip -alpha off -type TrueColor "BMP3:$assets/installer_wizard.bmp"
ls -l "$assets"/icon.png "$assets"/logo.png "$assets"/tile_*.jpg "$assets"/installer_wizard.bmp
