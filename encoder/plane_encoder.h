// The plane encoder: per-block rate-distortion analysis, and the coding of a plane's chosen
// block types into the bitstream with its reconstruction.
#pragma once

#include <cstdint>

#include "encoder/block_record.h"
#include "encoder/ratecontrol.h"
#include "encoder/vellmake_record.h"

namespace vell {

// One plane as the analysis and the coder see it: padded source, reference reconstruction
// and geometry (width and height are multiples of 8; rows are width bytes apart).
struct PlaneView {
  const uint8_t* src;
  const uint8_t* ref;
  uint32_t width;
  uint32_t height;
};

// Motion search (delta frames) and candidate analysis of every 8x8 block of a plane into
// recs (raster order of blocks), on the worker threads.
void AnalysePlane(const PlaneView& p, bool key, const RateModel& model, BlockRecord* recs);

// Candidate points of one 8x8 block at (bx, by) (block units) with the record's vector.
void AnalyseBlock(const PlaneView& p, bool key, const RateModel& model, uint32_t bx, uint32_t by,
                  BlockRecord* rec);
// Motion search of one block; stores the vector in rec.
void MotionSearch(const PlaneView& p, uint32_t bx, uint32_t by, BlockRecord* rec);

// Codes a plane with the final decisions of recs into out (capacity bytes), writing the
// reconstruction into recon (width x height). Returns the byte length (a multiple of 4),
// or 0 when out is too small. stats receives the per-bundle symbol and bit counts.
uint32_t CodePlane(const PlaneView& p, const BlockRecord* recs, uint8_t* recon, uint8_t* out,
                   uint32_t capacity, CodingStats* stats);

// Codes one frame of the look-ahead slot with the given byte target into the encoder's
// plane_out buffers and its reconstruction sets. sizes receives Y, Cr, Cb, alpha byte
// counts (0 for planes not coded). False when working memory cannot be had.
bool CodeFrame(VellMakeRecord* e, uint32_t slot, uint32_t target, uint32_t sizes[4]);

// Test hook: called after every coded frame with the encoder whose current reconstruction
// set (recon_sel) now holds that frame as a decoder will rebuild it. Null to remove.
using FrameObserver = void (*)(void* ctx, const VellMakeRecord* e);
void SetFrameObserver(FrameObserver fn, void* ctx);

}  // namespace vell
