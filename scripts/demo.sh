#!/usr/bin/env bash
# The main job: build, make the built-in sample and show what the toolkit sees in it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

./build/tools/velldump --help

# The built-in sample: four seconds of generated video (gradients, a moving disc, scrolling
# text-like glyphs) with a tone, encoded at 1.5 Mbit/s, then inspected.
mkdir -p build/sample
./build/tools/vellconv --generate 4 --size 320x240 -r 1500 -o build/sample/sample.vel
./build/tools/velldump info build/sample/sample.vel
# What a player would show and play: frame 50 as a picture, the tone as a WAV file.
./build/tools/velldump png build/sample/sample.vel 50 build/sample/frame50.png
./build/tools/velldump audio build/sample/sample.vel 0 build/sample/tone.wav

# Play it: in a window with sound and the statistics line where there is a display;
# otherwise headless (SDL's dummy video, the disk audio driver writing what was played to
# build/sample/played.raw), printing the playback summary.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  ./build/player/vellplay build/sample/sample.vel -Q -S
else
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=build/sample/played.raw \
    ./build/player/vellplay build/sample/sample.vel -S </dev/null
fi
