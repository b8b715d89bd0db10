// Per-format conversion kits: the routines that convert spans and groups of pixels of
// two rows that share one chroma row, and the record that gathers them per format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/yuv_tables.h"

namespace vell {

// Conversion cursor of one row pair. Routines address pixels by absolute source x: the
// destination of source pixel x on row r is d[r] + (x - sx0) * bytes_per_pixel * xscale.
struct RowCtx {
  uint8_t* d0;
  uint8_t* d1;
  ptrdiff_t dup;          // double-height spans also write each pixel this many bytes below
  int sx0;
  const uint8_t* y0;      // luma rows at x = 0
  const uint8_t* y1;
  const uint8_t* a0;      // alpha rows at x = 0, or null
  const uint8_t* a1;
  const uint8_t* cr;      // chroma rows of this row pair at x = 0
  const uint8_t* cb;
  const Arith* arith;     // arithmetic of the spans
};

// Span: converts count pixels from source x sx on row 0 only (one-row routine) or on both
// rows (two-row routine). Any count and parity.
using SpanFn = void (*)(const RowCtx& c, int sx, int count);
// Group: converts units x (1 << log2) pixels from source x sx on both rows. Even variants
// need an even sx, odd variants an odd one; grey variants take either.
using GroupFn = void (*)(const RowCtx& c, int sx, int units);

struct GroupEntry {
  GroupFn fn;
  int log2;  // base-2 logarithm of the pixels per unit
};

struct SpanPair {
  SpanFn one;
  SpanFn two;
};

// Group slots: 1:1 even, 1:1 odd, 1:1 grey, then the same three for double width.
enum GroupSlot { kEven = 0, kOdd = 1, kGrey = 2, kWideEven = 3, kWideOdd = 4, kWideGrey = 5 };
// Span slots: bit 0 grey, bit 1 double height, bit 2 double width.
inline int SpanSlot(bool wide, bool tall, bool grey) { return (wide ? 4 : 0) | (tall ? 2 : 0) | (grey ? 1 : 0); }
// Tuning slots: bit 0 grey, bit 1 vector, bit 2 double width (lead) / both doubled (dup).
inline int TuneSlot(bool wide, bool grey, bool vector) { return (wide ? 4 : 0) | (vector ? 2 : 0) | (grey ? 1 : 0); }

struct BlitFormat {
  int bytes_per_pixel;
  GroupEntry portable[6];
  GroupEntry vector[6];      // filled for the processor in use; null where there is none
  uint32_t lead_tuning[8];
  uint32_t dup_tuning[8];
  SpanPair spans[8];
  bool pair_format;          // YUY2, UYVY: whole pixel pairs
  bool has_alpha;
};

enum KitId { kKit24, kKit24R, kKit32, kKit32R, kKit32A, kKit32RA, kKit4444, kKit5551, kKit16,
             kKitYUY2, kKitUYVY, kKitCount };

BlitFormat& Kit(KitId id);

// The vector group routines of one instruction set, per kit, in group slot order.
using VectorGroupTable = GroupEntry[kKitCount][6];
void VectorGroupsSse2(VectorGroupTable& t);
void VectorGroupsSsse3(VectorGroupTable& t);
void VectorGroupsAvx2(VectorGroupTable& t);

}  // namespace vell
