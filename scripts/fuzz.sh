#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a while. Long-running: not part of the test command.
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
seconds=${1:-60}
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELL_FUZZ=ON -DVELL_TESTS=OFF -DVELL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# UndefinedBehaviorSanitizer reports are findings too: stop at the first, as with ASan. An
# input that runs for a minute is a finding as well (a hang), with its file kept.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

status=0
for t in "${targets[@]}"; do
  corpus="fuzz-out/$t"
  mkdir -p "$corpus"
  # Seed files of a target (fuzz/seeds/TARGET, read only) join its corpus.
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  echo "== $t for ${seconds}s (log: fuzz-out/$t.log)"
  if ./build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 -artifact_prefix="fuzz-out/$t-" \
      "$corpus" "${seeds[@]}" >"fuzz-out/$t.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "fuzz-out/$t.log" || true
  else
    echo "FINDING in $t:"
    tail -n 40 "fuzz-out/$t.log"
    status=1
  fi
done
exit $status
