// Small block routines shared by the analysis and the plane coder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vell {

inline void LoadBlock(const uint8_t* plane, uint32_t pitch, uint32_t x, uint32_t y, uint8_t out[64]) {
  for (int r = 0; r < 8; ++r) std::memcpy(out + 8 * r, plane + size_t(y + r) * pitch + x, 8);
}
inline void StoreBlock(const uint8_t in[64], uint8_t* plane, uint32_t pitch, uint32_t x, uint32_t y) {
  for (int r = 0; r < 8; ++r) std::memcpy(plane + size_t(y + r) * pitch + x, in + 8 * r, 8);
}
// The n samples (n a multiple of 16, at most 256) in increasing order: by counting, and by
// comparison sort.
void SortSamples(const uint8_t* in, int n, uint8_t* out);
void SortSamplesRef(const uint8_t* in, int n, uint8_t* out);
// The fill value of n samples (as SortSamples takes them): the mean, rounded down, of the
// two middle ones in sorted order. By counting, and from a comparison sort.
uint8_t FillValue(const uint8_t* in, int n);
uint8_t FillValueRef(const uint8_t* in, int n);

// Two colours of a pattern block from the sorted samples: over the split positions, the
// pair whose summed SAD is smallest. PatternColours prices every split in closed form from
// prefix sums and selects without branching on the samples; PatternColoursRef sums the SAD
// of every split sample by sample.
void PatternColours(const uint8_t sorted[64], uint8_t* lo, uint8_t* hi);
void PatternColoursRef(const uint8_t sorted[64], uint8_t* lo, uint8_t* hi);
// Every sample takes the nearer colour (the high one on ties).
void PatternApply(const uint8_t s[64], uint8_t lo, uint8_t hi, uint8_t out[64]);

// Run scan pattern with the smallest variation along its scan (the first on ties).
int BestRunPattern(const uint8_t s[64]);
// Segment values (in scan order) of the block's samples along pattern pat with tolerance t;
// returns the next tolerance to try (256 when there is none).
uint32_t RunSegments(const uint8_t s[64], int pat, uint32_t t, uint8_t vals[64]);

// One stretch of a run block: len samples from start, repeat (one colour) or not.
struct RunStretch {
  uint8_t start;
  uint8_t len;
  bool repeat;
};
// Splits the scanned values into stretches; *tail is set when position 63 is left over as
// the block's final single colour. Returns the stretch count.
int RunStretches(const uint8_t vals[64], RunStretch out[64], bool* tail);
// Rate of a run block with these scanned values.
int32_t RunRate(const uint8_t vals[64], int32_t k2, int32_t k7);
// The same rate from the lengths of the runs of equal scanned values (runs of them, covering
// 64 samples).
int32_t RunRateOfRuns(const uint8_t* len, int runs, int32_t k2, int32_t k7);
// Block of the scanned values placed along pattern pat.
void RunFill(const uint8_t vals[64], int pat, uint8_t out[64]);

// One point of the run search: the tolerance and what the block costs with it.
struct RunPoint {
  int32_t rate;
  uint32_t dist;
  uint32_t tolerance;
};
// The run search along pattern pat: for t = 0, then each next tolerance RunSegments
// reports, until 256, the rate of the segment values and their distortion, against s or,
// with s16, against the 16x16 block that s (its reduced form) stands for when enlarged.
// Returns the number of points (at most 256). RunPoints finds each segment from a table
// of the spreads, prices it with masked SADs and derives the stretches from the runs of
// equal values; RunPointsRef fills, costs and compares the whole block for every tolerance.
// With step > 0 (a faster, coarser search) the tolerances start at step / 2 and each next one
// is at least step x (t + 1). With squared the distortions are sums of squared differences.
int RunPoints(const uint8_t s[64], int pat, const uint8_t* s16, int32_t k2, int32_t k7, RunPoint out[256],
              uint32_t step = 0, bool squared = false);
int RunPointsRef(const uint8_t s[64], int pat, const uint8_t* s16, int32_t k2, int32_t k7, RunPoint out[256],
                 uint32_t step = 0, bool squared = false);

}  // namespace vell
