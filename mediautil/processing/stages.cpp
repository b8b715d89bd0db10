// The frame processing stages (see stages.h). Inner loops live in the routine table of
// dsp.h; the colour stages go through 256-entry tables.
#include "mediautil/processing/stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "mediautil/processing/dsp.h"

namespace vell {

// ---- resampling ----

double ResampleFilterSupport(int32_t filter) {
  // Radius in source pixels of each filter: 1 for the triangle, 0.5 for the box, 2 for the cubic.
  return filter == kResampleTriangle ? 1.0 : filter == kResampleBox ? 0.5 : 2.0;
}

// The box covers (-0.5, 0.5], so a sample exactly halfway belongs to one side only. The default is
// the Mitchell-Netravali cubic with B = C = 1/3: 8/9 at 0, 1/18 at 1, and 0 from 2 on.
double ResampleFilterValue(int32_t filter, double x) {
  const double a = std::fabs(x);
  switch (filter) {
    case kResampleTriangle:
      return a < 1 ? 1 - a : 0;
    case kResampleBox:
      return x > -0.5 && x <= 0.5 ? 1 : 0;
    default:
      if (a < 1) return 7.0 / 6.0 * a * a * a - 2 * a * a + 8.0 / 9.0;
      if (a < 2) return -7.0 / 18.0 * a * a * a + 2 * a * a - 10.0 / 3.0 * a + 16.0 / 9.0;
      return 0;
  }
}

// The taps of destination i are entries start[i]..start[i+1]-1 of index and weight. start
// therefore ends with dest + 1 entries, and every destination gets at least one tap.
void ResampleBuildAxis(ResampleAxis* axis, int32_t filter, int32_t source, int32_t dest) {
  axis->source = source;
  axis->dest = dest;
  axis->start.assign(1, 0);
  axis->index.clear();
  axis->weight.clear();
  // The scale maps the first pixel to the first and the last to the last: 5 source pixels to 3
  // gives s = 0.5 and centres 0, 2 and 4. With a single pixel on either side, it is the plain size
  // ratio.
  const double s = source > 1 && dest > 1 ? double(dest - 1) / double(source - 1) : double(dest) / double(source);
  const bool shrink = s < 1;
  // When shrinking, the filter is stretched by 1/s, so each destination pixel averages every
  // source pixel it covers.
  const double support = shrink ? ResampleFilterSupport(filter) / s : ResampleFilterSupport(filter);
  for (int32_t i = 0; i < dest; ++i) {
    const double centre = double(i) / s;
    const int64_t lo = int64_t(std::ceil(centre - support)), hi = int64_t(std::floor(centre + support));
    const size_t first = axis->index.size();
    double sum = 0;
    for (int64_t j = lo; j <= hi; ++j) {
      const double d = double(j) - centre;
      const double w = shrink ? s * ResampleFilterValue(filter, s * d) : ResampleFilterValue(filter, d);
      int64_t m = j;
      // Positions outside the row are reflected about the edge pixel without repeating it. With
      // source 5, -1 reads 1, -2 reads 2, 5 reads 3 and 6 reads 2.
      if (m < 0) m = -m % source;
      if (m >= source) m = source - (m - source + 1) % source - 1;
      axis->index.push_back(int32_t(m));
      axis->weight.push_back(w);
      sum += w;
    }
    // Dividing by the sum makes each destination's weights add up to 1, so flat areas keep their
    // value even where reflection repeats pixels.
    if (sum != 0) {
      for (size_t k = first; k < axis->weight.size(); ++k) axis->weight[k] /= sum;
    } else {
      // No filter weight reached a source pixel (cannot happen with these filters): take
      // the nearest pixel rather than producing black.
      axis->index.resize(first);
      axis->weight.resize(first);
      axis->index.push_back(int32_t(std::clamp<int64_t>(std::llround(centre), 0, source - 1)));
      axis->weight.push_back(1.0);
    }
    axis->start.push_back(int32_t(axis->index.size()));
  }
}

Resampler* ResamplerCreate(int32_t filter, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  // Each size must be 1..65535; anything else gives null, as does a failed allocation.
  if (sw < 1 || sh < 1 || dw < 1 || dh < 1 || sw > 65535 || sh > 65535 || dw > 65535 || dh > 65535) return nullptr;
  Resampler* r = new (std::nothrow) Resampler;
  if (!r) return nullptr;
  r->filter = filter;
  ResampleBuildAxis(&r->x, filter, sw, dw);
  ResampleBuildAxis(&r->y, filter, sh, dh);
  int32_t taps = 1;
  for (int32_t i = 0; i < dh; ++i) taps = std::max(taps, r->y.start[i + 1] - r->y.start[i]);
  // A direct-mapped cache of horizontally resampled rows: twice the longest vertical filter
  // (so that neighbouring destination rows find their rows again), at most 32 MB.
  int32_t rows = 1;
  while (rows < 2 * taps && rows < sh) rows *= 2;
  const size_t row_doubles = size_t(dw) * 4;
  while (rows > 1 && size_t(rows) * row_doubles * sizeof(double) > (size_t(32) << 20)) rows /= 2;
  // rows only doubles or halves from 1, so it is a power of two. A source row's slot is then its
  // index masked with rows - 1. The doubling stops once rows reaches the source height, so 3
  // source rows give 4.
  r->cache_rows = rows;
  // A tag of -1 marks an empty slot; source row indices are never negative.
  r->cache_tag.assign(size_t(rows), -1);
  r->cache.resize(size_t(rows) * row_doubles);
  r->acc.resize(row_doubles);
  r->source_row.resize(size_t(sw));
  return r;
}

void ResamplerFree(Resampler* r) { delete r; }

// A null resampler never matches, so the first frame creates one.
bool ResamplerMatches(const Resampler* r, int32_t filter, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  return r && r->filter == filter && r->x.source == sw && r->y.source == sh && r->x.dest == dw && r->y.dest == dh;
}

void ResamplerApply(Resampler* r, const FrameSource& src, const Frame32& dst) {
  const ProcessingDsp& dsp = ProcessingRoutines();
  const int32_t dw = r->x.dest, count = dw * 4;
  // The cache is emptied on every call, because the source frame's contents change between calls
  // even when its size does not.
  std::fill(r->cache_tag.begin(), r->cache_tag.end(), -1);
  // Each destination row adds its vertical taps in list order into acc, one horizontally resampled
  // source row per tap, and is then rounded. This is the summation order the routine table
  // promises.
  for (int32_t y = 0; y < r->y.dest; ++y) {
    std::fill(r->acc.begin(), r->acc.end(), 0.0);
    for (int32_t k = r->y.start[y]; k < r->y.start[y + 1]; ++k) {
      const int32_t sy = r->y.index[k];
      // The cache is direct-mapped: two source rows with equal low bits evict each other, which
      // only costs recomputing the row.
      const int32_t slot = sy & (r->cache_rows - 1);
      double* row = r->cache.data() + size_t(slot) * size_t(count);
      if (r->cache_tag[size_t(slot)] != sy) {
        ReadRow32(src, sy, r->x.source, r->source_row.data());
        dsp.resample_row(r->source_row.data(), dw, r->x.start.data(), r->x.index.data(), r->x.weight.data(), row);
        r->cache_tag[size_t(slot)] = sy;
      }
      dsp.resample_accumulate(row, r->y.weight[size_t(k)], count, r->acc.data());
    }
    dsp.resample_round(r->acc.data(), dw, dst.Row(y));
  }
}

// ---- deinterlacing ----

namespace {

// (a | b) - ((a ^ b) >> 1) gives the rounded-up mean of each byte; the 0x7F mask drops bits
// shifted in from the neighbouring byte. For 1 and 2 it gives 3 - 1 = 2.
inline uint32_t Average(uint32_t a, uint32_t b) {
  // Per channel (a + b + 1) / 2.
  return (a | b) - (((a ^ b) >> 1) & 0x7F7F7F7Fu);
}

// Weights the kept row 3:1 over the other on all four bytes, truncating: 100 and 200 give 125.
inline uint32_t Blend31(uint32_t kept, uint32_t other) {
  uint32_t r = 0;
  for (int c = 0; c < 32; c += 8) r |= ((3 * ((kept >> c) & 0xFF) + ((other >> c) & 0xFF)) / 4) << c;
  return r;
}

}  // namespace

// The chosen field's rows (even rows for field 0, odd for field 1) are written packed to output
// rows 0, 2, 4 and so on. Each is optionally blended with the other field's row next to it. The
// remaining rows are then filled top to bottom.
void Deinterlace(const Frame32& in, const Frame32& out, int32_t field, bool blend) {
  const int32_t h = in.height, w = in.width;
  // Number of rows in the chosen field: height 5 gives 3 for field 0 and 2 for field 1.
  const int32_t kept_rows = (h - field + 1) / 2;
  for (int32_t k = 0; k < kept_rows; ++k) {
    const int32_t src = 2 * k + field;
    const uint32_t* kept = in.Row(src);
    uint32_t* o = out.Row(2 * k);
    const int32_t other = field == 0 ? src + 1 : src - 1;
    if (blend && other >= 0 && other < h) {
      const uint32_t* p = in.Row(other);
      for (int32_t x = 0; x < w; ++x) o[x] = Blend31(kept[x], p[x]);
    } else {
      std::memcpy(o, kept, size_t(w) * 4);
    }
  }
  // Each unfilled row averages the rows above and below it. With no filled row below, it copies
  // the row above, which may itself be a copy, so the top-down order matters. Example, height 5
  // and field 1: row 1 averages rows 0 and 2, and rows 3 and 4 both end up as copies of row 2.
  for (int32_t y = 1; y < h; ++y) {
    const bool filled = y % 2 == 0 && y / 2 < kept_rows;
    if (filled) continue;
    uint32_t* o = out.Row(y);
    const uint32_t* before = out.Row(y - 1);
    const bool after = y + 1 < h && (y + 1) / 2 < kept_rows;
    if (after) {
      const uint32_t* next = out.Row(y + 1);
      for (int32_t x = 0; x < w; ++x) o[x] = Average(before[x], next[x]);
    } else {
      std::memcpy(o, before, size_t(w) * 4);
    }
  }
}

// ---- colour stages ----

namespace {

// The three colour bytes go through the same table; the fourth byte passes through.
void ApplyTable(const Frame32& in, const Frame32& out, const uint8_t table[256]) {
  for (int32_t y = 0; y < in.height; ++y) {
    const uint32_t* s = in.Row(y);
    uint32_t* d = out.Row(y);
    for (int32_t x = 0; x < in.width; ++x) {
      const uint32_t p = s[x];
      d[x] = (p & 0xFF000000u) | uint32_t(table[p & 0xFF]) | uint32_t(table[(p >> 8) & 0xFF]) << 8 |
             uint32_t(table[(p >> 16) & 0xFF]) << 16;
    }
  }
}

}  // namespace

// Gamma values within 0.0001 of 1 count as unchanged, both here and in the pipeline's check
// whether any stage runs.
bool GammaChanges(float g) { return std::fabs(double(g) - 1.0) > 0.0001; }

void ApplyGamma(const Frame32& in, const Frame32& out, float g) {
  uint8_t table[256];
  for (int c = 0; c < 256; ++c) {
    // Each level c becomes 255 * (c / 255)^g, rounded: g = 2 maps 128 to 64. Results outside
    // 0..255, such as the infinity from 0 raised to a negative power, are clamped, and NaN gives
    // 0.
    const double v = std::round(std::pow(c / 255.0, double(g)) * 255.0);
    table[c] = uint8_t(std::isnan(v) ? 0 : std::clamp(v, 0.0, 255.0));
  }
  ApplyTable(in, out, table);
}

// f levels are cut at each end and the rest stretched. Example, f = 16: 0..16 go to 0, 239..255 go
// to 255, and 128 goes to 112 * 255 / 223 = 128 after truncation. With f = 128, every c >= 127
// gives 255 and the division is never reached.
void ApplyLevels(const Frame32& in, const Frame32& out, int32_t f) {
  f = std::clamp(f, 0, 128);
  uint8_t table[256];
  for (int c = 0; c < 256; ++c) {
    if (c >= 255 - f)
      table[c] = 255;
    else if (c > f)
      table[c] = uint8_t((c - f) * 255 / (255 - 2 * f));
    else
      table[c] = 0;
  }
  ApplyTable(in, out, table);
}

void ApplyBrightness(const Frame32& in, const Frame32& out, int32_t percent) {
  uint8_t table[256];
  // Scales each channel by percent / 100, truncating and clamping: at 150 %, 200 goes to 255, and
  // a negative percent gives 0.
  for (int c = 0; c < 256; ++c) table[c] = uint8_t(std::clamp<int64_t>(int64_t(c) * percent / 100, 0, 255));
  ApplyTable(in, out, table);
}

void ApplyBlack(const Frame32& in, const Frame32& out, int32_t t) {
  // Clamped to 0..255 so the row routines see a byte-sized threshold.
  const uint32_t limit = uint32_t(std::clamp(t, 0, 255));
  for (int32_t y = 0; y < in.height; ++y) ProcessingRoutines().black_row(in.Row(y), in.width, limit, out.Row(y));
}

// ---- median and pre-dither ----

void ApplyMedian(const Frame32& in, const Frame32& out) {
  const ProcessingDsp& dsp = ProcessingRoutines();
  for (int32_t y = 0; y < in.height; ++y) {
    // The first and last rows, and frames narrower than 3 pixels, are copied unchanged.
    if (y == 0 || y == in.height - 1 || in.width < 3)
      std::memcpy(out.Row(y), in.Row(y), size_t(in.width) * 4);
    else
      dsp.median_row(in.Row(y - 1), in.Row(y), in.Row(y + 1), in.width, out.Row(y));
  }
}

namespace {

// Thresholds indexed 0..63 by the walk in ApplyPredither.
const uint8_t kPreditherTable[64] = {
    0, 11, 3, 14, 1,  12, 3, 15, 8,  4, 11, 7, 8,  5, 11, 7, 2,  13, 1, 12, 2,  14, 2, 13,
    9, 6,  8, 5,  10, 6,  9, 5,  0,  12, 3, 15, 0, 12, 3, 14, 8,  4, 11, 7, 8,  4,  11, 7,
    2, 14, 1, 13, 2,  14, 1, 13, 10, 6, 9,  5, 10, 6, 9,  5};

}  // namespace

// Only the low 6 bits of k are used.
uint8_t PreditherThreshold(int32_t k) { return kPreditherTable[k & 63]; }

void ApplyPredither(const Frame32& in, const Frame32& out) {
  const ProcessingDsp& dsp = ProcessingRoutines();
  // Holds one threshold per column. Index 0 and the slack at the end stay 0; they belong to end
  // pixels that the row routine copies.
  std::vector<uint8_t> thr(size_t(in.width) + 4, 0);
  int32_t k = 56;
  for (int32_t y = 0; y < in.height; ++y) {
    const uint32_t* s = in.Row(y);
    uint32_t* d = out.Row(y);
    // Edge rows and narrow frames are copied with the fourth byte cleared, as the row routine does
    // for its end pixels.
    if (y == 0 || y == in.height - 1 || in.width < 3) {
      for (int32_t x = 0; x < in.width; ++x) d[x] = s[x] & 0xFFFFFF;
      continue;
    }
    // On each processed row, the low 3 bits of k step down by one, wrapping from 0 to 7. The first
    // processed row sets k from 56 to 63, so its pixel 1 uses entry 55.
    k = k % 8 == 0 ? k + 7 : k - 1;
    for (int32_t x = 1; x + 1 < in.width; ++x) {
      // Per pixel, k steps down by 8 and wraps from below 8 into 56..63. Its low 3 bits stay fixed
      // along a row, so a row cycles through eight table entries: 63, 55, ..., 7, 63.
      k = k < 8 ? k + 56 : k - 8;
      thr[size_t(x)] = kPreditherTable[k];
    }
    dsp.predither_row(in.Row(y - 1), s, in.Row(y + 1), in.width, thr.data(), d);
  }
}

}  // namespace vell
