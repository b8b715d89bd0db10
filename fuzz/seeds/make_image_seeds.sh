#!/usr/bin/env bash
# Makes the seed pictures of the JPEG and PNG fuzz targets with ImageMagick: small pictures
# of every kind the readers take (baseline, progressive, grey, CMYK and 4:4:4 JPEG; RGB,
# palette, palette with transparency, 4-bit grey, bilevel, RGBA, 16-bit and interlaced PNG).
#   bash fuzz/seeds/make_image_seeds.sh
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p jpeg_fuzz png_fuzz
src=(-size 16x12 gradient:red-blue -fill green -draw 'rectangle 3,3 8,8')
convert "${src[@]}" -quality 80 jpeg_fuzz/baseline.jpg
convert "${src[@]}" -quality 80 -interlace JPEG jpeg_fuzz/progressive.jpg
convert "${src[@]}" -quality 80 -type Grayscale jpeg_fuzz/grey.jpg
convert "${src[@]}" -quality 80 -colorspace CMYK jpeg_fuzz/cmyk.jpg
convert "${src[@]}" -quality 80 -sampling-factor 1x1 jpeg_fuzz/444.jpg
convert "${src[@]}" PNG24:png_fuzz/rgb.png
convert "${src[@]}" PNG8:png_fuzz/palette.png
convert "${src[@]}" -transparent green PNG8:png_fuzz/palette_trns.png
convert "${src[@]}" -type Grayscale -depth 4 png_fuzz/grey4.png
convert "${src[@]}" -type Bilevel png_fuzz/bilevel.png
convert "${src[@]}" -alpha set -channel A -evaluate set 50% +channel PNG32:png_fuzz/rgba.png
convert "${src[@]}" PNG48:png_fuzz/rgb16.png
convert "${src[@]}" -interlace PNG PNG24:png_fuzz/adam7.png
