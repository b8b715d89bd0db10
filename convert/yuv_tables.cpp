// Conversion tables and YUV_init.
#include "convert/yuv_tables.h"

#include <algorithm>

#include "yuvblit.h"

namespace vell {

YuvTables g_yuv;

namespace {

bool g_built = false;

// Fixed point over 32768, with the division truncating toward 0: d 127 and k 52299 give 202, while
// d -128 gives -204.
int32_t Term(int d, int k) { return int32_t(int64_t(d) * k / 32768); }  // truncates toward 0

void BuildOnce() {
  YuvTables& t = g_yuv;
  for (int i = 0; i < 256; ++i) {
    // Luma is limited to 16..235 before scaling, e.g. 235 gives 219 * 38154 / 32768 = 254.
    t.y_table[i] = (std::min(std::max(i, 16), 235) - 16) * 38154 / 32768;
    // No upper limit here: 235 gives 254, but 255 gives 278.
    t.vy_table[i] = (std::max(i - 16, 0) * 4 * 19077) >> 16;
    t.r_from_v[i] = Term(i - 128, 52299);
    t.g_from_v[i] = Term(128 - i, 26639);
    t.g_from_u[i] = Term(128 - i, 12837);
    t.b_from_u[i] = Term(i - 128, 66101);
    // The low 16 bits are copied into both halves, e.g. -204 becomes 0xFF34FF34.
    auto pair = [](int32_t v) { return int32_t((uint32_t(v) & 0xFFFF) * 0x10001u); };
    t.r_from_v_pair[i] = pair(t.r_from_v[i]);
    t.g_from_v_pair[i] = pair(t.g_from_v[i]);
    t.g_from_u_pair[i] = pair(t.g_from_u[i]);
    t.b_from_u_pair[i] = pair(t.b_from_u[i]);
    t.alpha4[i] = (i & 0xF0) << 8;
  }
  for (int k = 0; k < kClampSize; ++k) t.clamp_store[k] = std::clamp(k - kClampLow, 0, 255);
  // Offset by kClampLow so that negative sums index the zero-filled part.
  t.clamp = t.clamp_store + kClampLow;
  for (int i = 0; i < 256; ++i) t.y_clamp_ptr[i] = t.clamp + t.y_table[i];
  // These pointers are set now, but the stores stay zero until Build16 fills them for a code.
  t.r16 = t.r16_store + kClampLow;
  t.g16 = t.g16_store + kClampLow;
  t.b16 = t.b16_store + kClampLow;
  t.code16 = -2;
  t.portable = {t.y_table, t.grey32, t.grey16};
  t.vector = {t.vy_table, t.vgrey32, t.vgrey16};
}

Packing16 PackingFor(int32_t code) {
  switch (code) {
    case 7: return {4, 4, 4, 8, 4, 4769, 32752, 0x0111, 15};
    case 8:
    case 9: return {5, 5, 5, 10, 5, 9538, 32736, 0x0421, 31};
    case 10: return {5, 6, 5, 11, 5, 9538, 32736, 0x0841, 31};
    case 11: return {5, 5, 6, 11, 6, 9538, 32736, 0x0842, 31};
    case 12: return {4, 6, 6, 12, 6, 4769, 32752, 0x1104, 15};
    default: return {0, 0, 0, 0, 0, 0, 0, 0, 0};
  }
}

// Three-part channel table: 0 below 0, the field value for 0..255, the full field above.
void BuildChannel(int32_t* store, int bits, int shift) {
  const int32_t mask = ((1 << bits) - 1) << shift;
  for (int k = 0; k < kClampSize; ++k) {
    const int i = k - kClampLow;
    store[k] = i < 0 ? 0 : i > 255 ? mask : ((i >> (8 - bits)) << shift);
  }
}

void Build16(int32_t code) {
  YuvTables& t = g_yuv;
  const Packing16 p = PackingFor(code);
  t.p16 = p;
  t.code16 = code;
  BuildChannel(t.r16_store, p.r_bits, p.r_shift);
  BuildChannel(t.g16_store, p.g_bits, p.g_shift);
  BuildChannel(t.b16_store, p.b_bits, 0);
  // Index 256 lies above 255, so it reads each channel's full mask.
  const uint32_t white16 = uint32_t(t.r16[256] | t.g16[256] | t.b16[256]);
  for (int i = 0; i < 256; ++i) {
    uint32_t g32, g16;
    if (i <= 16) {
      g32 = g16 = 0;
    } else if (i >= 235) {
      g32 = 0xFFFFFF;
      g16 = white16;
    } else {
      // Linear between the limits, e.g. i = 125 gives 109 * 255 / 219 = 126.
      const uint32_t g = uint32_t(i - 16) * 255 / 219;
      g32 = g | g << 8 | g << 16;
      g16 = ((g >> (8 - p.r_bits)) << p.r_shift) | ((g >> (8 - p.g_bits)) << p.g_shift) |
            (g >> (8 - p.b_bits));
    }
    t.grey32[i] = g32;
    t.grey16[i] = g16;
    t.grey16_pair[i] = g16 * 0x10001u;
    // The vector grey: scaled luma clamped to 0..255 in every byte, and the 16-bit grey at
    // the coarsest field precision times the unit constant.
    const uint32_t vg = uint32_t(std::min(t.vy_table[i], 255));
    t.vgrey32[i] = vg | vg << 8 | vg << 16;
    // For code 10 with i = 235, 219 * 9538 >> 16 = 31, and 31 * 0x0841 masked to 16 bits is
    // 0xFFDF.
    const int v16 = std::min((std::max(i - 16, 0) * p.gain) >> 16, p.grey_max);
    t.vgrey16[i] = uint32_t(v16 * p.unit) & 0xFFFF;
  }
}

}  // namespace

void YuvEnsureTables() {
  if (!g_built) {
    BuildOnce();
    g_built = true;
  }
}

}  // namespace vell

// A code of -1 only builds the one-time tables, and the code already built is not rebuilt.
extern "C" void YUV_init(int32_t format_code) {
  vell::YuvEnsureTables();
  if (format_code != -1 && format_code != vell::g_yuv.code16) vell::Build16(format_code);
}
