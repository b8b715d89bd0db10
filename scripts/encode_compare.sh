#!/usr/bin/env bash
# Encoder before/after: builds vellconv from an earlier commit beside the working tree's,
# encodes the same clips with both (one worker thread; the working tree's with --rgb, so that
# both hand the encoder the same 32-bit frames), checks that the files are byte-identical and
# prints the CPU time per frame of each and, with --callgrind N, the instruction counts of the
# first N frames (repeatable on a loaded machine).
#
#   bash scripts/encode_compare.sh [--base COMMIT] [--clips DIR] [--callgrind N] [-- VELLCONV_OPTIONS]
#
# COMMIT defaults to the merge base with main. DIR defaults to /tmp/vell-clips; missing clips
# are made there by ../shared/clips/make_clips.py (needs mate-backgrounds, imagemagick,
# python3-numpy). Options after -- go to both encoders (for example -r 800). Both builds use
# the project's default build type, or VELL_BUILD_TYPE (for example Release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

base=""
clips=/tmp/vell-clips
callgrind=0
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base=$2; shift 2 ;;
    --clips) clips=$2; shift 2 ;;
    --callgrind) callgrind=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 [--base COMMIT] [--clips DIR] [--callgrind N] [-- VELLCONV_OPTIONS]" >&2; exit 2 ;;
  esac
done
[ -n "$base" ] || base=$(git merge-base HEAD main)
base=$(git rev-parse --verify "$base^{commit}")

work=${VELL_COMPARE_DIR:-/tmp/vell-compare}
mkdir -p "$work"
echo "before: $base"
echo "after:  working tree of $(git rev-parse --short HEAD)"

# Both builds with the same flags. The extracted files take the time of extraction (-m), so that
# objects left from an earlier base are rebuilt.
rm -rf "$work/base-src"
mkdir -p "$work/base-src"
git archive "$base" | tar -x -m -C "$work/base-src"
for side in base new; do
  src=$root
  [ $side = base ] && src=$work/base-src
  # A build directory configured from another source tree (another checkout used the same
  # work directory) cannot be reused.
  cache=$work/build-$side/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$cache"; then
    rm -rf "$work/build-$side"
  fi
  cmake -S "$src" -B "$work/build-$side" -G Ninja -DCMAKE_BUILD_TYPE="${VELL_BUILD_TYPE:-RelWithDebInfo}" \
    -DVELL_TESTS=OFF -DVELL_BENCH=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >"$work/build-$side.log" 2>&1 &&
    cmake --build "$work/build-$side" -j2 --target vellconv >>"$work/build-$side.log" 2>&1 || {
    tail -n 20 "$work/build-$side.log" >&2
    echo "$0: the $side build failed (log: $work/build-$side.log)" >&2
    exit 1
  }
done

if [ ! -f "$clips/shots480.y4m" ] || [ ! -f "$clips/wide720.y4m" ] || [ ! -f "$clips/wings288.y4m" ]; then
  /usr/bin/python3 "$root/../shared/clips/make_clips.py" --outdir "$clips"
fi

# First n frames of a 4:2:0 YUV4MPEG2 clip (the clips have no frame parameters).
cut_clip() {
  local in=$1 out=$2 n=$3
  local header w h
  header=$(head -n 1 "$in")
  w=$(sed -E 's/.* W([0-9]+).*/\1/' <<<"$header")
  h=$(sed -E 's/.* H([0-9]+).*/\1/' <<<"$header")
  head -c $(( ${#header} + 1 + n * (6 + w * h * 3 / 2) )) "$in" >"$out"
}

# Frames of a 4:2:0 clip, from its size.
frames_of() {
  local header w h
  header=$(head -n 1 "$1")
  w=$(sed -E 's/.* W([0-9]+).*/\1/' <<<"$header")
  h=$(sed -E 's/.* H([0-9]+).*/\1/' <<<"$header")
  echo $(( ($(stat -c %s "$1") - ${#header} - 1) / (6 + w * h * 3 / 2) ))
}

printf '\n%-10s %6s %8s | %10s %10s %7s | %s\n' clip frames kbit/s "before ms" "after ms" speedup identical
for spec in shots480:1500 wide720:4000 wings288:800; do
  name=${spec%%:*}
  rate=${spec##*:}
  clip=$clips/$name.y4m
  n=$(frames_of "$clip")
  declare -A ms=()
  for side in base new; do
    rgb=()
    [ $side = new ] && rgb=(--rgb)
    /usr/bin/time -f "%U %S" -o "$work/time-$side" "$work/build-$side/tools/vellconv" "$clip" -t 1 -r "$rate" --quiet \
      "${rgb[@]}" "${extra[@]}" -o "$work/$name-$side.vel" 2>/dev/null
    ms[$side]=$(awk -v n="$n" '{ printf "%.1f", ($1 + $2) * 1000 / n }' "$work/time-$side")
  done
  same=no
  cmp -s "$work/$name-base.vel" "$work/$name-new.vel" && same=yes
  speed=$(awk -v a="${ms[base]}" -v b="${ms[new]}" 'BEGIN { printf "%.2fx", a / b }')
  printf '%-10s %6d %8d | %10s %10s %7s | %s\n' "$name" "$n" "$rate" "${ms[base]}" "${ms[new]}" "$speed" "$same"
done

if [ "$callgrind" -gt 0 ]; then
  printf '\ninstructions (callgrind, first %d frames, one thread)\n' "$callgrind"
  printf '%-10s | %15s %15s %7s | %s\n' clip before after ratio identical
  for spec in shots480:1500 wide720:4000 wings288:800; do
    name=${spec%%:*}
    rate=${spec##*:}
    cut_clip "$clips/$name.y4m" "$work/$name-cut.y4m" "$callgrind"
    declare -A ir=()
    for side in base new; do
      rgb=()
      [ $side = new ] && rgb=(--rgb)
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "$work/build-$side/tools/vellconv" \
        "$work/$name-cut.y4m" -t 1 -r "$rate" --quiet "${rgb[@]}" "${extra[@]}" -o "$work/$name-cut-$side.vel" \
        2>"$work/callgrind-$side.log" >/dev/null
      ir[$side]=$(sed -nE 's/.*Collected : ([0-9]+).*/\1/p' "$work/callgrind-$side.log")
    done
    same=no
    cmp -s "$work/$name-cut-base.vel" "$work/$name-cut-new.vel" && same=yes
    ratio=$(awk -v a="${ir[base]}" -v b="${ir[new]}" 'BEGIN { printf "%.2fx", a / b }')
    printf '%-10s | %15s %15s %7s | %s\n' "$name" "${ir[base]}" "${ir[new]}" "$ratio" "$same"
  done
fi
