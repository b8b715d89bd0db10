// The frame processing pipeline of the graphics reader: runs the stages in their order
// (resampling with softening, deinterlacing, gamma, black threshold, levels, brightness,
// median, pre-dither) on one source frame, alternating between two work frames. The work
// frames and up to two resamplers are kept across frames; a resampler is rebuilt only when
// its filter or one of its four sizes changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mediautil/processing/frame.h"
#include "mediautil/processing/stages.h"

namespace vell {

// Bits of the graphics reader's flags word that the stages read.
constexpr uint32_t kStageFirstField = 0x800;
constexpr uint32_t kStageSecondField = 0x1000;
constexpr uint32_t kStageBlend = 0x2000;
constexpr uint32_t kStageTriangle = 0x4000;
constexpr uint32_t kStageBox = 0x8000;

// The per-frame values and the reader's settings the stages run with.
struct StageSettings {
  int32_t scaled_width, scaled_height;  // size the source is resampled to
  uint32_t flags;                       // the reader's flags word (deinterlace and filter bits)
  uint32_t soften;     // horizontal pre-shrink in the low 16 bits, vertical in the high 16 (1/256 %)
  int32_t levels;      // 0..128
  int32_t brightness;  // per cent, 100 = unchanged
  float gamma;         // 1.0 = unchanged
  int32_t black;       // threshold, 0 = off
  int32_t median;      // non-zero: the 3x3 median
  int32_t predither;   // non-zero: the ordered pre-dither (see PreditherWanted)
};

// Whether the pre-dither runs: mode 1 always; mode 0 when the output is 8-bit (palette mode
// bits 0-2 of the flags non-zero), the source is deeper than 8 bits and the reader has at
// least 10 frames.
bool PreditherWanted(uint32_t flags, int32_t mode, int32_t source_bits, uint32_t frame_count);

// The resampling steps for one frame: none, one (to the scaled size) or two (a softening
// pre-shrink to the intermediate size, then to the scaled size).
struct ResamplePlan {
  int32_t steps;
  int32_t width[2], height[2];  // destination of each step
};
ResamplePlan PlanResampling(int32_t source_width, int32_t source_height, const StageSettings& s);

// State kept across frames. Zero-initialise; release with FrameStagesFree.
struct FrameStages {
  Resampler* resampler[2];
  uint32_t* work[2];
  size_t work_pixels;
  int32_t failed;  // set when a work frame or resampler could not be allocated
};

// Runs the stages on the source. Returns false when no stage runs (the source is used as it
// is) or memory ran out (`failed` set); otherwise true with the result in *result, which
// points into one of the work frames and stays valid until the next call.
bool RunFrameStages(FrameStages* st, const FrameSource& src, const StageSettings& s, Frame32* result);
void FrameStagesFree(FrameStages* st);

}  // namespace vell
