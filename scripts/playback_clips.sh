#!/usr/bin/env bash
# Makes the clips of the playback benchmark: the 1280x720 and 640x480 clips of the shared
# clip generator, each encoded by vellconv with a 44.1 kHz stereo tone track, into
# build-bench/clips (or the folder given). Needs the generator (../shared/clips/make_clips.py,
# or CLIP_GENERATOR), and installs what it needs to run it.
#   bash scripts/playback_clips.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-bench/clips}
generator=${CLIP_GENERATOR:-../shared/clips/make_clips.py}
python=${PYTHON:-/usr/bin/python3}  # the Debian interpreter, which has python3-numpy
[ -f "$generator" ] || { echo "no clip generator at $generator (set CLIP_GENERATOR)" >&2; exit 1; }

missing=()
for p in mate-backgrounds imagemagick python3-numpy sox; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELL_TESTS=OFF >/dev/null
cmake --build build-bench -j 2 --target vellconv

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 3 sine 440 sine 660 vol 0.5
for clip in wide720 shots480; do
  "$python" "$generator" --outdir "$work" --only "$clip"
  ./build-bench/tools/vellconv "$work/$clip.y4m" -a "$work/tone.wav" -o "$out/$clip.vel" --quiet
  rm -f "$work/$clip.y4m"
  echo "$out/$clip.vel"
done
