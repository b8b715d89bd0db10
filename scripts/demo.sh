#!/usr/bin/env bash
# The main job: build, make the built-in sample and show what the toolkit sees in it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

./build/tools/velldump --help
