// Data-rate control: the frame budget across the look-ahead window, the adaptive rate
// models, and the greedy allocation of a frame's bytes over its blocks.
#pragma once

#include <cstdint>

#include "encoder/block_record.h"
#include "encoder/vellmake_record.h"

namespace vell {

// Entropy of a 256-value histogram in bytes (per-symbol cost capped at 32 bits).
int64_t HistogramEntropy(const uint32_t hist[256]);

// Initial contents of the rate model of a plane (PLANE_Y, PLANE_CR, PLANE_CB, PLANE_A).
void RateModelInit(RateModel* m, int plane);
// Recomputes k0, k1, k3..k7 from the histories and ages the histories by one frame.
void RateModelRefresh(RateModel* m);

// Per-bundle statistics of one coded plane.
struct CodingStats {
  uint32_t symbols[8];  // indexed like k: 0 types, 1 scaled types, 2 colours, 3 patterns,
  uint32_t bits[8];     // 4 motion (x count; bits of x and y), 5 intra DC, 6 inter DC, 7 runs
};
void RateModelApplyStats(RateModel* m, const CodingStats& s);
// End of a frame: turns the colour statistics of the coded plane back into a bias.
void RateModelFinishColour(RateModel* m);

// Colour cost k2 for a plane about to be analysed; ref is null on key frames.
void ColourEstimate(RateModel* m, const uint8_t* plane, const uint8_t* ref, uint32_t width,
                    uint32_t height);

// Start of a batch: complexities of every buffered frame and the byte pool.
void MeasureWindow(VellMakeRecord* e);
// Byte target of buffered frame i (refreshes the rate models as a side effect).
uint32_t FrameTarget(VellMakeRecord* e, uint32_t i);
// Frame i of the batch was written with size bytes.
void FrameWritten(VellMakeRecord* e, uint32_t i, uint32_t size);

// Greedy allocation of budget bytes over n records; fills each record's final decision.
void Allocate(BlockRecord* r, uint32_t n, uint32_t budget);

}  // namespace vell
