#!/usr/bin/env bash
# Rate-distortion report against VP8 and Theora: builds vellconv and velldump, installs the
# comparison encoders (Debian's vpx-tools and libtheora-bin, used only here, never linked),
# makes the three photograph clips with ../shared/clips/make_clips.py (mate-backgrounds,
# imagemagick, python3-numpy) and prints one table (see scripts/rd_report.py).
#   bash scripts/rd_report.sh [--clips DIR] [--quick]
# DIR defaults to /tmp/vell-clips; --quick runs only the middle data rate of each clip;
# VELL_RD_CLIPS and VELL_RD_RUNS take a subset (see scripts/rd_report.py).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

clips=/tmp/vell-clips
quick=()
while [ $# -gt 0 ]; do
  case "$1" in
    --clips) clips=$2; shift 2 ;;
    --quick) quick=(--quick); shift ;;
    *) echo "usage: $0 [--clips DIR] [--quick]" >&2; exit 2 ;;
  esac
done

missing=()
for p in vpx-tools libtheora-bin mate-backgrounds imagemagick python3-numpy; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/setup.sh
build=$root/build-report
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELL_TESTS=OFF -DVELL_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target vellconv velldump >/dev/null

if [ ! -f "$clips/shots480.y4m" ] || [ ! -f "$clips/wide720.y4m" ] || [ ! -f "$clips/wings288.y4m" ]; then
  /usr/bin/python3 "$root/../shared/clips/make_clips.py" --outdir "$clips"
fi

work=$(mktemp -d /tmp/vell-rd-XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 scripts/rd_report.py "$build" "$clips" "$work" "${quick[@]}"
