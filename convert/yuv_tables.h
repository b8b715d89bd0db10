// Lookup tables of the YUV conversion, shared by the portable routines, the spans of the
// vector kits and the vector packers.
#pragma once

#include <cstdint>

namespace vell {

// The clamp and channel tables are indexed by scaled luma + chroma term. Portable sums
// lie in -258..510 and the vector arithmetic reaches 534, so the tables cover a wider
// range than that: kClampLow entries below 0 and the rest above.
constexpr int kClampLow = 512;
constexpr int kClampSize = 1280;

// Packing of the 16-bit codes (7 to 12); every field 0 for other codes.
struct Packing16 {
  int r_bits, g_bits, b_bits;
  int r_shift, g_shift;  // blue is always at shift 0
  int gain, bias, unit;  // vector grey: luma gain, clamp bias and field unit
  int grey_max;          // largest grey field value of the vector grey (31 or 15), 0 if none
};

// The luma scaling and grey tables of one arithmetic: the portable one, or a model of
// the vector routines' arithmetic (used by the edge spans of the vector kits, so that a
// whole vector conversion follows one arithmetic).
struct Arith {
  const int32_t* y;        // scaled luma, index 0..255
  const uint32_t* grey32;  // 0x00gggggg
  const uint32_t* grey16;  // packed 16-bit grey of the current code
};

struct YuvTables {
  int32_t y_table[256];
  int32_t b_from_u[256], g_from_u[256], g_from_v[256], r_from_v[256];
  // The same terms as 16-bit pairs: (term & 0xFFFF) * 0x10001.
  int32_t b_from_u_pair[256], g_from_u_pair[256], g_from_v_pair[256], r_from_v_pair[256];
  int32_t clamp_store[kClampSize];
  const int32_t* clamp;           // clamp[i] for i in -kClampLow .. kClampSize - kClampLow - 1
  const int32_t* y_clamp_ptr[256];  // clamp + y_table[y]

  // Rebuilt per 16-bit code.
  int32_t code16;                 // code the 16-bit part was built for (-2: never built)
  Packing16 p16;
  int32_t r16_store[kClampSize], g16_store[kClampSize], b16_store[kClampSize];
  const int32_t* r16;             // three-part channel tables, same index range as clamp
  const int32_t* g16;
  const int32_t* b16;
  int32_t alpha4[256];            // (a & 0xF0) << 8
  uint32_t grey32[256], grey16[256], grey16_pair[256];

  // Model of the vector arithmetic.
  int32_t vy_table[256];          // (max(y - 16, 0) * 4 * 19077) >> 16, no limit above 235
  uint32_t vgrey32[256], vgrey16[256];

  Arith portable, vector;
};

extern YuvTables g_yuv;

// Builds the one-time tables if needed (same as YUV_init(-1)).
void YuvEnsureTables();

}  // namespace vell
