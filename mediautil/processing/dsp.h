// The inner loops of the frame processing stages, one table entry per routine: the portable
// reference fills every entry first, then the vector versions the processor has (SSE2,
// AVX2) replace them. Every vector routine gives exactly the reference's result; the tests
// run each level against the reference.
#pragma once

#include <cstdint>

#include "convert/yuv_cpu.h"

namespace vell {

struct ProcessingDsp {
  // Horizontal resampling of one row: for each of `count` destination pixels, the weighted
  // sum (in `start[i]`..`start[i+1]` of index/weight) of the source pixels `src` as four
  // double-precision channel sums, accumulated from 0 in list order, into out[4 * i ..].
  void (*resample_row)(const uint32_t* src, int32_t count, const int32_t* start, const int32_t* index,
                       const double* weight, double* out);
  // Vertical resampling, one source row at a time: acc[i] += w * row[i] for `count` doubles
  // (four per pixel). A destination row is the sum of its taps added from 0 in list order.
  void (*resample_accumulate)(const double* row, double w, int32_t count, double* acc);
  // Rounds `count` pixels of four double sums to the nearest integer (254.5 and above give
  // 255, 0 and below give 0) into 32-bit pixels.
  void (*resample_round)(const double* acc, int32_t count, uint32_t* out);
  // 3x3 median of each byte for pixels 1..count-2 of the middle row `mid` (rows `above`
  // and `below` beside it); pixels 0 and count-1 are copied.
  void (*median_row)(const uint32_t* above, const uint32_t* mid, const uint32_t* below, int32_t count,
                     uint32_t* out);
  // Pre-dither of pixels 1..count-2 of row `mid` with per-pixel thresholds `thr[x]`; the
  // end pixels are copied. The fourth byte of every output pixel is 0.
  void (*predither_row)(const uint32_t* above, const uint32_t* mid, const uint32_t* below, int32_t count,
                        const uint8_t* thr, uint32_t* out);
  // Black threshold: pixels whose three colour bytes are all at most t lose them (the fourth
  // byte stays).
  void (*black_row)(const uint32_t* src, int32_t count, uint32_t t, uint32_t* out);
};

// The table for the current vector level.
const ProcessingDsp& ProcessingRoutines();
// The portable reference table (tests compare against it).
const ProcessingDsp& ProcessingReference();
// Caps the vector level the stages use (tests and benchmarks); kVectorAvx2 restores the
// processor's own. Returns the level now in use.
VectorLevel ProcessingSetVectorLimit(VectorLevel limit);

// Tables of one level, for the portable file and the vector file to fill.
void ProcessingFillPortable(ProcessingDsp* dsp);
void ProcessingFillSse2(ProcessingDsp* dsp);
void ProcessingFillAvx2(ProcessingDsp* dsp);

}  // namespace vell
