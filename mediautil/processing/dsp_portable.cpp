// Portable reference versions of the processing routines, the row readers and the choice
// of the routine table.
#include <algorithm>
#include <cstring>

#include "mediautil/processing/dsp.h"
#include "mediautil/processing/frame.h"

namespace vell {

// Converts one row by depth. Palette entries are stored as R, G, B, so c[2] lands in the low
// (blue) byte. 16-bit pixels are read as little-endian words, and each 5-bit channel is shifted up
// 3, so 0x7FFF becomes 0x00F8F8F8. Any depth other than 8, 16 or 24 is copied as 32-bit words.
void ReadRow32(const FrameSource& src, int32_t y, int32_t count, uint32_t* out) {
  const uint8_t* p = src.Row(y);
  switch (src.bits) {
    case 8:
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* c = src.palette + 3 * p[i];
        out[i] = uint32_t(c[2]) | uint32_t(c[1]) << 8 | uint32_t(c[0]) << 16;
      }
      break;
    case 16:
      for (int32_t i = 0; i < count; ++i) {
        const uint32_t v = uint32_t(p[2 * i]) | uint32_t(p[2 * i + 1]) << 8;
        out[i] = (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19;
      }
      break;
    case 24:
      for (int32_t i = 0; i < count; ++i)
        out[i] = uint32_t(p[3 * i]) | uint32_t(p[3 * i + 1]) << 8 | uint32_t(p[3 * i + 2]) << 16;
      break;
    default:
      std::memcpy(out, p, size_t(count) * 4);
      break;
  }
}

namespace {

// Each destination pixel starts its four sums at 0 and adds w * channel tap by tap in list order.
// The vector versions repeat exactly this order, so the doubles agree bit for bit.
void ResampleRow(const uint32_t* src, int32_t count, const int32_t* start, const int32_t* index,
                 const double* weight, double* out) {
  for (int32_t i = 0; i < count; ++i) {
    double b = 0, g = 0, r = 0, a = 0;
    for (int32_t k = start[i]; k < start[i + 1]; ++k) {
      const uint32_t p = src[index[k]];
      const double w = weight[k];
      b += w * double(p & 0xFF);
      g += w * double((p >> 8) & 0xFF);
      r += w * double((p >> 16) & 0xFF);
      a += w * double(p >> 24);
    }
    out[4 * i] = b;
    out[4 * i + 1] = g;
    out[4 * i + 2] = r;
    out[4 * i + 3] = a;
  }
}

// Rounds half up and clamps: 127.5 gives 128, 254.5 and above give 255, and zero or negative gives
// 0. The vector rounding clamps to [0, 254.5], adds 0.5 and truncates, which gives the same
// values.
inline uint32_t RoundChannel(double v) {
  if (v >= 254.5) return 255;
  if (v <= 0) return 0;
  return uint32_t(v + 0.5);
}

void ResampleAccumulate(const double* row, double w, int32_t count, double* acc) {
  for (int32_t i = 0; i < count; ++i) acc[i] += w * row[i];
}

void ResampleRound(const double* acc, int32_t count, uint32_t* out) {
  for (int32_t i = 0; i < count; ++i)
    out[i] = RoundChannel(acc[4 * i]) | RoundChannel(acc[4 * i + 1]) << 8 | RoundChannel(acc[4 * i + 2]) << 16 |
             RoundChannel(acc[4 * i + 3]) << 24;
}

inline uint32_t Byte(uint32_t p, int c) { return (p >> (8 * c)) & 0xFF; }

// Reads pixels x-1..x+1 of all three rows, so each row needs `count` readable pixels. With count
// 1, only out[0] is written.
void MedianRow(const uint32_t* above, const uint32_t* mid, const uint32_t* below, int32_t count, uint32_t* out) {
  out[0] = mid[0];
  if (count > 1) out[count - 1] = mid[count - 1];
  for (int32_t x = 1; x + 1 < count; ++x) {
    uint32_t result = 0;
    for (int c = 0; c < 4; ++c) {
      uint8_t v[9];
      int n = 0;
      for (const uint32_t* row : {above, mid, below})
        for (int dx = -1; dx <= 1; ++dx) v[n++] = uint8_t(Byte(row[x + dx], c));
      // Partially sorting the nine bytes leaves the fifth smallest, the median, at v[4]. All four
      // bytes are filtered, the fourth included.
      std::nth_element(v, v + 4, v + 9);
      result |= uint32_t(v[4]) << (8 * c);
    }
    out[x] = result;
  }
}

void PreditherRow(const uint32_t* above, const uint32_t* mid, const uint32_t* below, int32_t count,
                  const uint8_t* thr, uint32_t* out) {
  out[0] = mid[0] & 0xFFFFFF;
  if (count > 1) out[count - 1] = mid[count - 1] & 0xFFFFFF;
  for (int32_t x = 1; x + 1 < count; ++x) {
    uint32_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (const uint32_t* row : {above, mid, below})
      for (int dx = -1; dx <= 1; ++dx)
        for (int c = 0; c < 3; ++c) {
          lo[c] = std::min(lo[c], Byte(row[x + dx], c));
          hi[c] = std::max(hi[c], Byte(row[x + dx], c));
        }
    // sum is the total over the three channels of max minus min in the 3x3 window. Only pixels
    // with a spread of 5..15 and some channel reaching 32 are changed, so flat and dark areas pass
    // through.
    const uint32_t sum = (hi[0] - lo[0]) + (hi[1] - lo[1]) + (hi[2] - lo[2]);
    const bool bright = hi[0] >= 32 || hi[1] >= 32 || hi[2] >= 32;
    uint32_t p = mid[x] & 0xFFFFFF;
    if (bright && sum >= 5 && sum <= 15) {
      uint32_t q = 0;
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = Byte(p, c);
        uint32_t d = v & 0xF0;
        // Each channel keeps its high nibble and steps up by 16 when its low nibble exceeds the
        // threshold. With threshold 5, 0x37 gives 0x40, and 0xF9 gives 0xF0 + 16 capped at 255.
        if ((v & 0x0F) > thr[x]) d = std::min<uint32_t>(d + 16, 255);
        q |= d << (8 * c);
      }
      p = q;
    }
    out[x] = p;
  }
}

// A dark pixel keeps only its fourth byte. t is compared with each colour byte, so t of 255 or
// more blanks every colour.
void BlackRow(const uint32_t* src, int32_t count, uint32_t t, uint32_t* out) {
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t p = src[i];
    const bool dark = Byte(p, 0) <= t && Byte(p, 1) <= t && Byte(p, 2) <= t;
    out[i] = dark ? p & 0xFF000000u : p;
  }
}

// Vector level that the table in Current() was last built for.
VectorLevel g_level = kVectorNone;

// The portable entries are filled first, so entries a higher level does not set keep the next
// lower level's routine. AVX2 sets only the three resampling entries.
ProcessingDsp Build(VectorLevel level) {
  ProcessingDsp dsp;
  ProcessingFillPortable(&dsp);
  if (level >= kVectorSse2) ProcessingFillSse2(&dsp);
  if (level >= kVectorAvx2) ProcessingFillAvx2(&dsp);
  return dsp;
}

// The table is built once, on first use, for the processor's detected level. The reference is
// writable so that ProcessingSetVectorLimit can replace the table in place; callers holding the
// reference then see the new routines.
ProcessingDsp& Current() {
  static ProcessingDsp dsp = [] {
    g_level = CpuVectorLevel();
    return Build(g_level);
  }();
  return dsp;
}

}  // namespace

void ProcessingFillPortable(ProcessingDsp* dsp) {
  dsp->resample_row = ResampleRow;
  dsp->resample_accumulate = ResampleAccumulate;
  dsp->resample_round = ResampleRound;
  dsp->median_row = MedianRow;
  dsp->predither_row = PreditherRow;
  dsp->black_row = BlackRow;
}

const ProcessingDsp& ProcessingRoutines() { return Current(); }

// Built once with no vector level, independent of ProcessingSetVectorLimit. The vector routines
// also use it for their row tails.
const ProcessingDsp& ProcessingReference() {
  static const ProcessingDsp dsp = Build(kVectorNone);
  return dsp;
}

VectorLevel ProcessingSetVectorLimit(VectorLevel limit) {
  // Forces the first-use construction now, so it cannot run later and overwrite the capped table.
  Current();
  // The limit can only lower the level: asking for more than the processor has gives the
  // processor's own level.
  g_level = std::min(limit, CpuVectorLevel());
  Current() = Build(g_level);
  return g_level;
}

}  // namespace vell
