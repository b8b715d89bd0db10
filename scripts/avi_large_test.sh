#!/usr/bin/env bash
# Writes an AVI file past 1 GB (OpenDML) and reads it back with our reader and GStreamer's
# avidemux. Long-running (writes and reads 1.3 GB in the system's temporary directory): not
# part of the test command. FRAMES (640 x 480 each, 1400 by default) makes it larger:
# 5000 frames take 4.6 GB, past 32-bit file offsets.
#   bash scripts/avi_large_test.sh [FRAMES]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vell_tests
VELL_LARGE_AVI_FRAMES=${1:-1400} ./build/tests/vell_tests --gtest_also_run_disabled_tests \
  --gtest_filter='AviWriteLarge.*'
