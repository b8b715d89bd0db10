#!/usr/bin/env bash
# Builds optimised and runs every benchmark program (video and audio decoding, pixel
# conversion against libyuv and a plain copy, encoding speed and rate-distortion).
#   bash scripts/bench.sh [BENCHMARK_NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELL_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in bench/*_bench.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
for n in "${names[@]}"; do
  echo "== $n"
  ./build-bench/bench/"$n"
done
