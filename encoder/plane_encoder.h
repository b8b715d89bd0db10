// The plane encoder: per-block rate-distortion analysis, and the coding of a plane's chosen
// block types into the bitstream with its reconstruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/block_record.h"
#include "encoder/ratecontrol.h"
#include "encoder/vellmake_record.h"

namespace vell {

// One plane as the analysis and the coder see it: padded source, reference reconstruction
// and geometry (width and height are multiples of 8; rows are width bytes apart); the
// encoder's speed level, its distortion measure and, for the levels that predict motion, the vectors the previous
// frame's blocks found (x and y a block, raster order; null when there are none).
struct PlaneView {
  const uint8_t* src;
  const uint8_t* ref;
  uint32_t width;
  uint32_t height;
  uint32_t speed = 0;
  const int8_t* prior = nullptr;
  bool squared = false;  // distortions as sums of squared differences instead of absolute ones
};

// What the analysis tries at a speed level (level 0: every choice the format offers).
struct SpeedLimits {
  int motion_refine;      // 0: full motion search; n: around predicted vectors, refined within +-n
  int q_step;             // quantizers tried: 0, q_step, 2 q_step, ... up to the first DC-only one
  uint32_t run_step;      // run tolerances from run_step / 2, each next one at least run_step x (t + 1);
                          // 0: every one from 0
  int residue_uses;       // residue points at most (0: no residue blocks)
  bool area_transforms;   // run and intra points for 16x16 areas
};
const SpeedLimits& Limits(uint32_t speed);

// Motion search (delta frames) and candidate analysis of every 8x8 block of a plane into
// recs (raster order of blocks), on the worker threads.
void AnalysePlane(const PlaneView& p, bool key, const RateModel& model, BlockRecord* recs);

// Candidate points of one 8x8 block at (bx, by) (block units) with the record's vector.
void AnalyseBlock(const PlaneView& p, bool key, const RateModel& model, uint32_t bx, uint32_t by,
                  BlockRecord* rec);
// Motion search of one block; stores the vector in rec: the offset within +-15 (inside the
// plane) of the smallest SAD, the first in search order (dy then dx, each 0, 1, ... up,
// then from the lowest up to -1). MotionSearchRef is the literal search it is tested
// against: offset by offset, row by row, abandoning an offset once it exceeds the best and
// ending at a SAD of 0 whose reference column is a multiple of 4.
void MotionSearch(const PlaneView& p, uint32_t bx, uint32_t by, BlockRecord* rec);
void MotionSearchRef(const PlaneView& p, uint32_t bx, uint32_t by, BlockRecord* rec);

// 16x16 areas: the 2x2-reduced 8x8 block (each sample the floored mean of the two middle
// values of its square) and its enlargement back to 16x16.
void ReduceArea(const uint8_t* plane, uint32_t pitch, uint32_t x, uint32_t y, uint8_t s8[64]);
void EnlargeArea(const uint8_t s8[64], uint8_t out[256]);
// Points of the 16x16 area (ax, ay) coded as one scaled block (none for an area that a delta
// frame leaves unchanged), rates including the two block-type codes and the sub-type code.
void AnalyseArea(const PlaneView& p, bool key, const RateModel& model, uint32_t ax, uint32_t ay,
                 BlockRecord* rec);
// Every complete 16x16 area of a plane, raster order, on the worker threads.
void AnalyseHighPlane(const PlaneView& p, bool key, const RateModel& model, BlockRecord* areas);
// Reduces a record's points to their lower convex hull.
void HullRecord(BlockRecord* rec);

// Symbols of a block-type chunk written without the fill form: a value equal to the previous
// one (0 at the chunk start) is counted, and a count r goes out as repeat symbols 15 (32),
// 14 (12), 13 (8), 12 (4) and finally r <= 4 copies of the value's own code.
template <typename Emit>
void ForEachTypeSymbol(const int32_t* v, size_t n, Emit emit) {
  int32_t last = 0;
  uint32_t r = 0;
  auto flush = [&]() {
    while (r > 0) {
      if (r > 32) {
        emit(15), r -= 32;
      } else if (r >= 13) {
        emit(14), r -= 12;
      } else if (r >= 9) {
        emit(13), r -= 8;
      } else if (r >= 5) {
        emit(12), r -= 4;
      } else {
        for (; r > 0; --r) emit(uint32_t(last));
      }
    }
  };
  for (size_t i = 0; i < n; ++i) {
    if (v[i] == last) {
      ++r;
      continue;
    }
    flush();
    emit(uint32_t(v[i]));
    last = v[i];
  }
  flush();
}
// The same symbols into out (room for n + 1); returns their count.
size_t BlockTypeSymbols(const int32_t* values, size_t n, uint8_t* out);

// Tree choice of one bundle from its symbol counts: the code set (0 to 15) and the bundle's
// cost in bits with it, the set number and the symbol order's description included.
int ChooseTreeSet(const uint32_t counts[16], uint64_t* cost);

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
// set (recon_sel) now holds that frame as a decoder will rebuild it, and the look-ahead slot
// holding the frame's source planes. Null to remove.
using FrameObserver = void (*)(void* ctx, const VellMakeRecord* e, uint32_t slot);
void SetFrameObserver(FrameObserver fn, void* ctx);

}  // namespace vell
