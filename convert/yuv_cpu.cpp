// Processor capability test and the time-stamp counter.
#include "convert/yuv_cpu.h"

#include <x86intrin.h>

namespace vell {

namespace {

uint64_t ReadTsc() { return __rdtsc(); }

// Starts at the top level, so until YuvSetVectorLimit is called the conversion uses the
// processor's own level.
VectorLevel g_limit = kVectorAvx2;
TscFn g_tsc = &ReadTsc;

}  // namespace

VectorLevel CpuVectorLevel() {
  // Initialised once on the first call; later calls return the cached level.
  static const VectorLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return kVectorAvx2;
    if (__builtin_cpu_supports("ssse3")) return kVectorSsse3;
    if (__builtin_cpu_supports("sse2")) return kVectorSse2;
    return kVectorNone;
  }();
  return level;
}

// The lower of the processor's level and the limit: an SSE2-only processor under the AVX2 cap
// gives SSE2.
VectorLevel YuvVectorLevel() { return CpuVectorLevel() < g_limit ? CpuVectorLevel() : g_limit; }

void YuvRefillVectorGroups();  // yuv_kits.cpp

void YuvSetVectorLimit(VectorLevel limit) {
  g_limit = limit;
  // The kits' vector routines are chosen again at once, so they follow the new limit.
  YuvRefillVectorGroups();
}

TscFn YuvTsc() { return g_tsc; }
void YuvSetTsc(TscFn fn) { g_tsc = fn; }
TscFn YuvTscDefault() { return &ReadTsc; }

}  // namespace vell
