#!/usr/bin/env bash
# Builds the toolkit and runs every test: once in an optimised build and once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the threaded tests once more under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELL_SANITIZE=ON -DVELL_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

# The threaded tests: service threads, readers and handles with their read-ahead thread,
# the playback engine with its sound thread (and a device thread, and SDL's audio thread in
# velldump play), seeking with sound, the per-thread arena, and the encoder's worker
# threads and flushes from another thread.
threaded='^(Service|Handle|ReaderTest|PlaybackSound|Drivers/|PlaybackTiming|GotoFrame|Arena\.Growth|VellMakeThreads|VellMakeFile\.Flush|Files/VelldumpPlay\.PlaysTheDecodedSoundAndReportsWhatHappened/colour_)'
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_TSAN=ON -DVELL_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target vell_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R "$threaded"

