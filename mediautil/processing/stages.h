// The frame processing stages that the graphics reader applies to every source frame:
// resampling (Mitchell, triangle or box filter, with mirrored edges and double-precision
// weights), deinterlacing, gamma, black threshold, levels, brightness, the 3x3 median and
// the ordered pre-dither. Each stage reads one frame and writes another of its own size;
// input and output never overlap.
#pragma once

#include <cstdint>
#include <vector>

#include "mediautil/processing/frame.h"

namespace vell {

enum ResampleFilter : int32_t { kResampleMitchell = 0, kResampleTriangle = 1, kResampleBox = 2 };

// The filter's value at x (Mitchell with B = C = 1/3, support 2; triangle, support 1; box,
// 1 on (-0.5, 0.5], support 0.5) and its support.
double ResampleFilterValue(int32_t filter, double x);
double ResampleFilterSupport(int32_t filter);

// One axis of a resampler: for destination coordinate i the pairs start[i]..start[i+1] of
// (source index, weight), weights summing to 1.
struct ResampleAxis {
  int32_t source = 0, dest = 0;
  std::vector<int32_t> start, index;
  std::vector<double> weight;
};

// Fills an axis for one pair of sizes (both at least 1).
void ResampleBuildAxis(ResampleAxis* axis, int32_t filter, int32_t source, int32_t dest);

// A resampler for one filter and one pair of sizes, with the work rows it applies with.
struct Resampler {
  int32_t filter;
  ResampleAxis x, y;
  int32_t cache_rows;               // horizontally resampled source rows kept (a power of 2)
  std::vector<int32_t> cache_tag;   // source row held by each cache slot, -1 = none
  std::vector<double> cache;        // cache_rows x (x.dest x 4) channel sums
  std::vector<double> acc;          // one destination row of channel sums
  std::vector<uint32_t> source_row; // one source row as 32-bit pixels
};

// Sizes must be 1..65535; null otherwise. Free with ResamplerFree (null is ignored).
Resampler* ResamplerCreate(int32_t filter, int32_t source_width, int32_t source_height, int32_t dest_width,
                           int32_t dest_height);
void ResamplerFree(Resampler* r);
bool ResamplerMatches(const Resampler* r, int32_t filter, int32_t source_width, int32_t source_height,
                      int32_t dest_width, int32_t dest_height);
// Resamples the source (through its row reader) into dst (of the resampler's dest size):
// first horizontally for every source row into four double channel sums, then vertically.
void ResamplerApply(Resampler* r, const FrameSource& src, const Frame32& dst);

// Deinterlacing keeping field 0 (rows 0, 2, ...) or 1 (rows 1, 3, ...); with blend each
// kept row first becomes (3 x kept + other) / 4, other being the adjacent row of the other
// field. Output row 2k is the kept field's row k, odd rows the average of their neighbours.
void Deinterlace(const Frame32& in, const Frame32& out, int32_t field, bool blend);
// True when gamma g changes anything (|g - 1| > 0.0001).
bool GammaChanges(float g);
void ApplyGamma(const Frame32& in, const Frame32& out, float g);
// Pixels whose red, green and blue are all at most t become black (fourth byte kept).
void ApplyBlack(const Frame32& in, const Frame32& out, int32_t t);
// Levels f (0..128; larger taken as 128).
void ApplyLevels(const Frame32& in, const Frame32& out, int32_t f);
// Brightness in per cent, saturating at 255 (and at 0 for negative values).
void ApplyBrightness(const Frame32& in, const Frame32& out, int32_t percent);
// 3x3 median of every byte; the border pixels are copied.
void ApplyMedian(const Frame32& in, const Frame32& out);
// The ordered pre-dither; the output is 24-bit (fourth bytes 0).
void ApplyPredither(const Frame32& in, const Frame32& out);
// Entry k of the 64-entry pre-dither threshold table.
uint8_t PreditherThreshold(int32_t k);

}  // namespace vell
