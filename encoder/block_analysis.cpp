// Per-block analysis: motion search and the rate-distortion points of every block type.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoder/idct.h"
#include "decoder/tables.h"
#include "encoder/block_tools.h"
#include "encoder/codec_link.h"
#include "encoder/encoder_dsp.h"
#include "encoder/plane_encoder.h"
#include "encoder/rd_points.h"
#include "encoder/transform_coding.h"
#include "encoder/workers.h"

namespace vell {

namespace {

// The shortcuts of the analysis, and their straightforward references: at vector level 0
// the whole analysis runs on the references (with the portable routine table), so every
// level can be compared with it block by block.
struct Routines {
  void (*motion_search)(const PlaneView& p, uint32_t bx, uint32_t by, BlockRecord* rec);
  void (*sort)(const uint8_t* in, int n, uint8_t* out);
  uint8_t (*fill_value)(const uint8_t* in, int n);
  void (*pattern_colours)(const uint8_t sorted[64], uint8_t* lo, uint8_t* hi);
  int (*run_points)(const uint8_t s[64], int pat, const uint8_t* s16, int32_t k2, int32_t k7, RunPoint out[256],
                    uint32_t step, bool squared);
  bool (*quantize_bits)(const int32_t coef[64], int q, bool intra, int16_t out[64], uint32_t* bits);
  int (*hull)(const Point* pts, int n, Point* hull);
  int (*residue_uses)(const int8_t residual[64], int max_uses, uint32_t max_bits, ResidueUse* out);
  // Leave out points that cannot reach the block's hull: residue points off their own
  // lower hull, and points dearer than a point of distortion 0 (whose distortion is then
  // not worked out at all).
  bool prune;
};
const Routines kFast = {MotionSearch, SortSamples,     FillValue,       PatternColours, RunPoints,
                        QuantizeCounted, ConvexHull, ResidueUses,  true};
const Routines kLiteral = {MotionSearchRef, SortSamplesRef, FillValueRef, PatternColoursRef, RunPointsRef,
                           QuantizeWritten, ConvexHullRef, ResidueUsesRef, false};
const Routines& Pick() { return VideoSimdLevel() == 0 ? kLiteral : kFast; }

// Intra points at every quantizer that keeps the coefficients in range, for the 8x8
// source s; distortion(reconstruction) measures each against what the block stands for.
// Points dearer than cap are left out.
template <typename Distortion>
void AddIntraPoints(const Routines& rt, const uint8_t s[64], int32_t type_rate, int32_t cap, int q_step, Points& pts,
                    Distortion distortion) {
  int32_t in[64], coef[64];
  for (int i = 0; i < 64; ++i) in[i] = s[i];
  ForwardDCT(in, coef);
  for (int q = 0; q < 16; q += q_step) {
    int16_t qc[64];
    uint32_t bits;
    if (!rt.quantize_bits(coef, q, true, qc, &bits)) break;
    const int32_t rate = type_rate + int32_t(256 * bits) + 1024;
    if (rate > cap) continue;
    uint8_t blk[64];
    ReconIntra(qc, q, blk);
    pts.Add(rate, distortion(blk), uint32_t(q), BLOCK_INTRA);
  }
}

// The mean of n samples, rounded to the nearest.
uint8_t MeanValue(const uint8_t* in, int n) {
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += in[i];
  return uint8_t((sum + uint32_t(n) / 2) / uint32_t(n));
}

// Two colours of a pattern block for squared differences, from the sorted samples: over the
// split positions, the means of the two sides (rounded) with the smallest summed squared
// error (the first on ties).
void PatternColoursSquared(const uint8_t s[64], uint8_t* lo_out, uint8_t* hi_out) {
  int64_t sum[65], sq[65];
  sum[0] = sq[0] = 0;
  for (int i = 0; i < 64; ++i) sum[i + 1] = sum[i] + s[i], sq[i + 1] = sq[i] + s[i] * s[i];
  // Squared error of s[a..b) against c.
  auto sse = [&](int a, int b, int64_t c) {
    return sq[b] - sq[a] - 2 * c * (sum[b] - sum[a]) + c * c * (b - a);
  };
  int64_t best = INT64_MAX;
  int best_lo = s[0], best_hi = s[63];
  for (int i = 1; i < 64; ++i) {
    if (s[i] == s[i - 1]) continue;
    const int lo = int((sum[i] + i / 2) / i), hi = int((sum[64] - sum[i] + (64 - i) / 2) / (64 - i));
    const int64_t cost = sse(0, i, lo) + sse(i, 64, hi);
    if (cost < best) best = cost, best_lo = lo, best_hi = hi;
  }
  *lo_out = uint8_t(best_lo);
  *hi_out = uint8_t(best_hi);
}

void Store(const Point* pts, int n, int32_t k0, BlockRecord* rec) {
  if (n > kMaxPoints) {
    Point kept[kMaxPoints];
    for (int k = 0; k < kMaxPoints; ++k) kept[k] = pts[(n - 1) * k / (kMaxPoints - 1)];
    for (int k = 0; k < kMaxPoints; ++k) {
      rec->types[k] = kept[k].type, rec->params[k] = kept[k].param;
      rec->rates[k] = kept[k].rate + k0, rec->distortions[k] = kept[k].dist;
    }
    rec->count = kMaxPoints;
    return;
  }
  for (int k = 0; k < n; ++k) {
    rec->types[k] = pts[k].type, rec->params[k] = pts[k].param;
    rec->rates[k] = pts[k].rate + k0, rec->distortions[k] = pts[k].dist;
  }
  rec->count = uint8_t(n);
}

struct PassCtx {
  const PlaneView* p;
  bool key;
  const RateModel* model;
  BlockRecord* recs;
  uint32_t cols;
};

void MotionItem(void* c, uint32_t i) {
  PassCtx* ctx = static_cast<PassCtx*>(c);
  Pick().motion_search(*ctx->p, i % ctx->cols, i / ctx->cols, &ctx->recs[i]);
}

void CandidateItem(void* c, uint32_t i) {
  PassCtx* ctx = static_cast<PassCtx*>(c);
  AnalyseBlock(*ctx->p, ctx->key, *ctx->model, i % ctx->cols, i / ctx->cols, &ctx->recs[i]);
}

// Run points of the block s (of the 16x16 block s16 that it reduces, when given) along its
// best pattern, reduced to their staircase.
void AddRunPoints(const Routines& rt, const uint8_t s[64], const uint8_t* s16, const int32_t* k, uint32_t step,
                  bool squared, Points& pts) {
  int pat = BestRunPattern(s);
  RunPoint runs[256];
  int n = rt.run_points(s, pat, s16, k[2], k[7], runs, step, squared);
  int first = pts.n;
  for (int i = 0; i < n; ++i) pts.Add(runs[i].rate, runs[i].dist, uint32_t(pat) * 256 + runs[i].tolerance, BLOCK_RUN);
  pts.n = first + Staircase(pts.p + first, pts.n - first);
}

// The residue replay: the distortion follows each changed value. The points come at rising
// rates, and only those on their own lower convex hull are kept (collinear ones included):
// a point above it lies above the block's hull too. Parameters still count every use.
struct ResidueSink {
  int max_uses;
  bool prune;
  bool squared;
  int32_t cap;  // with prune: the replay ends at a point dearer than this
  Points* pts;
  const uint8_t* s;
  const uint8_t* pred;
  int32_t base_rate;
  int first;  // the first residue point in pts
  int uses;
  uint32_t dist;
  int8_t decoded[64];

  bool Use(uint64_t bits, int position, int8_t value) {
    const int src = s[position], p = pred[position];
    const int now = src - int(uint8_t(p + value)), before = src - int(uint8_t(p + decoded[position]));
    dist += squared ? uint32_t(now * now) : uint32_t(std::abs(now));
    dist -= squared ? uint32_t(before * before) : uint32_t(std::abs(before));
    decoded[position] = value;
    const int32_t rate = int32_t(256 * bits) + base_rate;
    if (!prune) {
      pts->Add(rate, dist, uint32_t(uses), BLOCK_RESIDUE);
    } else if (rate > cap) {
      return false;
    } else if (pts->n == first || dist < pts->p[pts->n - 1].dist) {
      while (pts->n - first >= 2) {
        const Point& a = pts->p[pts->n - 2];
        const Point& b = pts->p[pts->n - 1];
        int64_t cross = (int64_t(b.rate) - a.rate) * (int64_t(dist) - int64_t(a.dist)) -
                        (int64_t(b.dist) - int64_t(a.dist)) * (int64_t(rate) - a.rate);
        if (cross >= 0) break;
        --pts->n;
      }
      pts->Add(rate, dist, uint32_t(uses), BLOCK_RESIDUE);
    }
    uses++;
    return uses < max_uses && dist != 0;
  }
};

}  // namespace

const SpeedLimits& Limits(uint32_t speed) {
  static const SpeedLimits kLevels[VELLMAKE_MAX_SPEED + 1] = {
      {0, 1, 0, 128, true},  // every choice
      {4, 2, 2, 64, true},
      {3, 3, 4, 32, true},
      {3, 5, 8, 0, true},
  };
  return kLevels[speed > VELLMAKE_MAX_SPEED ? VELLMAKE_MAX_SPEED : speed];
}

namespace {

// The faster levels' motion search: the zero vector and the vectors the previous frame found
// at this block and its four neighbours, the best of them (the first on ties) refined
// within +-refine, twice when the first refinement moves it. A refinement takes the offsets
// of each row of its window at once when the reads stay inside the plane.
void PredictedMotionSearch(const PlaneView& p, int refine, uint32_t bx, uint32_t by, BlockRecord* rec) {
  const EncoderDsp& dsp = Dsp();
  const int x = int(bx * 8), y = int(by * 8), W = int(p.width), H = int(p.height);
  const int cols = W / 8, rows = H / 8;
  const uint8_t* src = p.src + size_t(y) * W + x;
  uint8_t s[64], r[64];
  LoadBlock(p.src, uint32_t(W), uint32_t(x), uint32_t(y), s);
  const int xlo = std::max(-15, -x), xhi = std::min(15, W - 8 - x);
  const int ylo = std::max(-15, -y), yhi = std::min(15, H - 8 - y);
  auto sad = [&](int dx, int dy) {
    LoadBlock(p.ref, uint32_t(W), uint32_t(x + dx), uint32_t(y + dy), r);
    return dsp.sad64(s, r);
  };
  int best_dx = 0, best_dy = 0;
  uint32_t best = sad(0, 0);
  if (p.prior && best) {
    const int nb[5][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (const auto& d : nb) {
      const int cx = int(bx) + d[0], cy = int(by) + d[1];
      if (cx < 0 || cy < 0 || cx >= cols || cy >= rows) continue;
      const int dx = p.prior[2 * (cy * cols + cx)], dy = p.prior[2 * (cy * cols + cx) + 1];
      if (dx < xlo || dx > xhi || dy < ylo || dy > yhi) continue;
      const uint32_t v = sad(dx, dy);
      if (v < best) best = v, best_dx = dx, best_dy = dy;
    }
  }
  alignas(32) uint16_t sads[32];
  for (int pass = 0; pass < 2 && best; ++pass) {
    const int cx = best_dx, cy = best_dy;
    const int x0 = std::max(xlo, cx - refine), x1 = std::min(xhi, cx + refine);
    const int y0 = std::max(ylo, cy - refine), y1 = std::min(yhi, cy + refine);
    const bool rows_fit = size_t(y + y1 + 7) * W + size_t(x + x0) + kMotionRowBytes <= size_t(W) * H;
    for (int dy = y0; dy <= y1; ++dy) {
      if (rows_fit) dsp.motion_row(src, W, p.ref + size_t(y + dy) * W + (x + x0), W, x1 - x0 + 1, sads);
      for (int dx = x0; dx <= x1; ++dx) {
        if (dx == cx && dy == cy) continue;
        const uint32_t v = rows_fit ? sads[dx - x0] : sad(dx, dy);
        if (v < best) best = v, best_dx = dx, best_dy = dy;
      }
    }
    if (best_dx == cx && best_dy == cy) break;
  }
  rec->motion_x = int8_t(best_dx);
  rec->motion_y = int8_t(best_dy);
}

}  // namespace

// Every offset's SAD is summed whole, a row of offsets at a time; the first minimum in
// search order is the one the row-by-row search with early abandoning would keep, and once
// a SAD of 0 is found nothing later can replace it, so the search ends there.
void MotionSearch(const PlaneView& p, uint32_t bx, uint32_t by, BlockRecord* rec) {
  if (const int refine = Limits(p.speed).motion_refine) return PredictedMotionSearch(p, refine, bx, by, rec);
  const EncoderDsp& dsp = Dsp();
  int x = int(bx * 8), y = int(by * 8), W = int(p.width), H = int(p.height);
  int ylo = std::max(-15, -y), yhi = std::min(15, H - 8 - y);
  int xlo = std::max(-15, -x), xhi = std::min(15, W - 8 - x);
  int ny = yhi - ylo + 1, nx = xhi - xlo + 1;
  const uint8_t* s = p.src + size_t(y) * W + x;
  // The reference window at (x + xlo, y + ylo). Rows are read kMotionRowBytes wide; near
  // the plane's end the window is copied so that no read leaves the plane.
  const uint8_t* win = p.ref + size_t(y + ylo) * W + (x + xlo);
  ptrdiff_t win_pitch = W;
  alignas(32) uint8_t copy[(31 + 7) * kMotionRowBytes];
  if (size_t(y + yhi + 7) * W + size_t(x + xlo) + kMotionRowBytes > size_t(W) * H) {
    for (int r = 0; r < ny + 7; ++r) {
      std::memcpy(copy + r * kMotionRowBytes, win + size_t(r) * W, size_t(nx + 7));
      std::memset(copy + r * kMotionRowBytes + nx + 7, 0, size_t(kMotionRowBytes - nx - 7));
    }
    win = copy, win_pitch = kMotionRowBytes;
  }
  uint32_t best = UINT32_MAX;
  int best_dx = 0, best_dy = 0;
  alignas(32) uint16_t sads[32];
  for (int iy = 0; iy < ny && best != 0; ++iy) {
    int dy = iy <= yhi ? iy : ylo + (iy - yhi - 1);
    uint32_t row_min = dsp.motion_row(s, W, win + (dy - ylo) * win_pitch, win_pitch, nx, sads);
    if (row_min >= best) continue;
    for (int ix = 0; ix < nx; ++ix) {
      int dx = ix <= xhi ? ix : xlo + (ix - xhi - 1);
      if (sads[dx - xlo] == row_min) {
        best = row_min, best_dx = dx, best_dy = dy;
        break;
      }
    }
  }
  rec->motion_x = int8_t(best_dx);
  rec->motion_y = int8_t(best_dy);
}

void MotionSearchRef(const PlaneView& p, uint32_t bx, uint32_t by, BlockRecord* rec) {
  if (const int refine = Limits(p.speed).motion_refine) return PredictedMotionSearch(p, refine, bx, by, rec);
  int x = int(bx * 8), y = int(by * 8), W = int(p.width), H = int(p.height);
  int ylo = std::max(-15, -y), yhi = std::min(15, H - 8 - y);
  int xlo = std::max(-15, -x), xhi = std::min(15, W - 8 - x);
  const uint8_t* s = p.src + size_t(y) * W + x;
  uint32_t best = UINT32_MAX;
  int best_dx = 0, best_dy = 0;
  auto order = [](int i, int lo, int hi) { return i <= hi ? i : lo + (i - hi - 1); };
  int ny = yhi - ylo + 1, nx = xhi - xlo + 1;
  for (int iy = 0; iy < ny; ++iy) {
    int dy = order(iy, ylo, yhi);
    for (int ix = 0; ix < nx; ++ix) {
      int dx = order(ix, xlo, xhi);
      const uint8_t* r = p.ref + size_t(y + dy) * W + (x + dx);
      uint32_t sad = 0;
      for (int row = 0; row < 8 && sad <= best; ++row)
        for (int c = 0; c < 8; ++c) sad += uint32_t(std::abs(int(s[size_t(row) * W + c]) - int(r[size_t(row) * W + c])));
      if (sad < best) {
        best = sad, best_dx = dx, best_dy = dy;
        if (sad == 0 && ((x + dx) & 3) == 0) goto done;
      }
    }
  }
done:
  rec->motion_x = int8_t(best_dx);
  rec->motion_y = int8_t(best_dy);
}

void AnalyseBlock(const PlaneView& p, bool key, const RateModel& model, uint32_t bx, uint32_t by,
                  BlockRecord* rec) {
  const EncoderDsp& dsp = Dsp();
  const Routines& rt = Pick();
  const SpeedLimits& limits = Limits(p.speed);
  const int32_t* k = model.k;
  // The distortion measure of every candidate (the motion search matches by SAD either way).
  uint32_t (*const measure)(const uint8_t*, const uint8_t*) = p.squared ? dsp.sse64 : dsp.sad64;
  uint32_t W = p.width;
  uint32_t x = bx * 8, y = by * 8;
  uint8_t s[64], r0[64], r[64];
  LoadBlock(p.src, W, x, y, s);
  Points pts;
  Point hull[kMaxCandidates];
  pts.n = 0;

  if (!key) {
    LoadBlock(p.ref, W, x, y, r0);
    LoadBlock(p.ref, W, x + rec->motion_x, y + rec->motion_y, r);
    uint32_t d = measure(s, r0);
    pts.Add(0, d, 0, BLOCK_SKIP);
    if (d == 0) {
      Store(pts.p, 1, k[0], rec);
      return;
    }
  }

  uint8_t sorted[64];
  rt.sort(s, 64, sorted);
  // The fill value nearest to every sample: the median for absolute differences, the mean
  // for squared ones.
  uint8_t fill = uint8_t((sorted[31] + sorted[32]) / 2);
  if (p.squared) fill = MeanValue(s, 64);
  uint8_t flat[64];
  std::memset(flat, fill, 64);
  uint32_t fill_dist = measure(s, flat);
  pts.Add(k[2], fill_dist, fill, BLOCK_FILL);
  if (fill_dist == 0) {
    Store(pts.p, pts.n, k[0], rec);
    return;
  }

  // Pattern.
  {
    uint8_t lo, hi;
    (p.squared ? PatternColoursSquared : rt.pattern_colours)(sorted, &lo, &hi);
    uint8_t blk[64];
    PatternApply(s, lo, hi, blk);
    pts.Add(k[3] + 2 * k[2], measure(s, blk), uint32_t(lo) + 256u * hi, BLOCK_PATTERN);
  }

  AddRunPoints(rt, s, nullptr, k, limits.run_step, p.squared, pts);

  // The raw point (rate 64 k2, distortion 0, added last) and any cheaper point of
  // distortion 0 found so far bound the rates worth pricing.
  int32_t cap = INT32_MAX;
  if (rt.prune) {
    cap = 64 * k[2];
    for (int i = 0; i < pts.n; ++i)
      if (pts.p[i].dist == 0) cap = std::min(cap, pts.p[i].rate);
  }

  AddIntraPoints(rt, s, k[5], cap, limits.q_step, pts, [&](const uint8_t* blk) { return measure(s, blk); });

  if (!key) {
    int8_t res[64];
    for (int i = 0; i < 64; ++i) res[i] = int8_t(uint8_t(s[i] - r[i]));
    // Residue.
    if (limits.residue_uses) {
      const int32_t base_rate = k[4] + 1792;
      ResidueSink rs{limits.residue_uses, rt.prune, p.squared, cap, &pts, s, r, base_rate, pts.n, 0, measure(s, r), {}};
      // The uses up to the first one dearer than cap, where the replay ends.
      const uint32_t max_bits = cap < base_rate ? 0 : uint32_t((int64_t(cap) - base_rate) / 256);
      ResidueUse uses[kMaxResidueUses + 1];
      const int n = rt.residue_uses(res, limits.residue_uses, max_bits, uses);
      for (int i = 0; i < n && rs.Use(uses[i].bits, uses[i].position, uses[i].value); ++i) {
      }
      if (rt.prune && pts.n > rs.first && pts.p[pts.n - 1].dist == 0) cap = std::min(cap, pts.p[pts.n - 1].rate);
    }
    // Inter.
    {
      int32_t in[64], coef[64];
      for (int i = 0; i < 64; ++i) in[i] = res[i];
      ForwardDCT(in, coef);
      for (int q = 0; q < 16; q += limits.q_step) {
        int16_t qc[64];
        uint32_t bits;
        bool ac = rt.quantize_bits(coef, q, false, qc, &bits);
        if (std::abs(int(qc[0])) <= 1023) {
          const int32_t rate = k[6] + int32_t(256 * bits) + k[4] + 1024;
          if (rate <= cap) {
            uint8_t blk[64];
            ReconInter(qc, q, r, blk);
            pts.Add(rate, measure(s, blk), uint32_t(q), BLOCK_INTER);
          }
        }
        if (!ac) break;
      }
    }
    // Motion.
    pts.Add(k[4], measure(s, r), 0, BLOCK_MOTION);
  }

  pts.Add(64 * k[2], 0, 0, BLOCK_RAW);

  int h = rt.hull(pts.p, pts.n, hull);
  Store(hull, h, k[0], rec);
}

void ReduceArea(const uint8_t* plane, uint32_t pitch, uint32_t x, uint32_t y, uint8_t s8[64]) {
  Dsp().reduce_area(plane + size_t(y) * pitch + x, pitch, s8);
}

void EnlargeArea(const uint8_t s8[64], uint8_t out[256]) {
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) out[16 * j + i] = s8[8 * (j / 2) + i / 2];
}

void AnalyseArea(const PlaneView& p, bool key, const RateModel& model, uint32_t ax, uint32_t ay, BlockRecord* rec) {
  const EncoderDsp& dsp = Dsp();
  const Routines& rt = Pick();
  const SpeedLimits& limits = Limits(p.speed);
  const int32_t* k = model.k;
  uint32_t (*const measure)(const uint8_t*, const uint8_t*) = p.squared ? dsp.sse64 : dsp.sad64;
  uint32_t (*const enlarged)(const uint8_t*, const uint8_t*) = p.squared ? dsp.enlarged_sse : dsp.enlarged_sad;
  uint32_t W = p.width, x = ax * 16, y = ay * 16;
  uint8_t s16[256], s8[64];
  for (int r = 0; r < 16; ++r) std::memcpy(s16 + 16 * r, p.src + size_t(y + r) * W + x, 16);
  ReduceArea(p.src, W, x, y, s8);
  rec->count = 0;
  if (!key) {
    uint8_t r16[256];
    for (int r = 0; r < 16; ++r) std::memcpy(r16 + 16 * r, p.ref + size_t(y + r) * W + x, 16);
    if (dsp.enlarged_sad(s8, r16) == 0) return;  // static area: it keeps its four blocks
  }
  Points pts;
  pts.n = 0;
  const uint8_t fill = p.squared ? MeanValue(s16, 256) : rt.fill_value(s16, 256);
  uint8_t flat[64];
  std::memset(flat, fill, 64);
  uint32_t fill_dist = 0;
  for (int q = 0; q < 256; q += 64) fill_dist += measure(s16 + q, flat);
  pts.Add(k[2], fill_dist, fill, BLOCK_FILL);
  if (fill_dist != 0) {
    uint8_t sorted[64];
    rt.sort(s8, 64, sorted);
    if (sorted[0] != sorted[63]) {
      uint8_t lo, hi, blk[64];
      (p.squared ? PatternColoursSquared : rt.pattern_colours)(sorted, &lo, &hi);
      PatternApply(s8, lo, hi, blk);
      pts.Add(k[3] + 2 * k[2], enlarged(blk, s16), uint32_t(lo) + 256u * hi, BLOCK_PATTERN);
    }
    if (limits.area_transforms) {
      AddRunPoints(rt, s8, s16, k, limits.run_step, p.squared, pts);
      AddIntraPoints(rt, s8, k[5], INT32_MAX, limits.q_step, pts, [&](const uint8_t* blk) { return enlarged(blk, s16); });
    }
    pts.Add(64 * k[2], enlarged(s8, s16), 0, BLOCK_RAW);
  }
  int n = Staircase(pts.p, pts.n);
  const int32_t extra = 2 * k[0] + k[1];
  int keep = std::min(n, kMaxPoints - 1);
  for (int j = 0; j < keep; ++j) {
    const Point& pt = pts.p[n > keep ? (n - 1) * j / (keep - 1) : j];
    rec->types[j] = pt.type, rec->params[j] = pt.param;
    rec->rates[j] = pt.rate + extra, rec->distortions[j] = pt.dist;
  }
  rec->count = uint8_t(keep);
}

void HullRecord(BlockRecord* rec) {
  Point pts[kMaxPoints], hull[kMaxPoints];
  int n = rec->count;
  for (int i = 0; i < n; ++i) pts[i] = {rec->rates[i], rec->distortions[i], rec->params[i], rec->types[i]};
  int h = Pick().hull(pts, n, hull);
  for (int i = 0; i < h; ++i) {
    rec->types[i] = hull[i].type, rec->params[i] = hull[i].param;
    rec->rates[i] = hull[i].rate, rec->distortions[i] = hull[i].dist;
  }
  rec->count = uint8_t(h);
}

namespace {

void AreaItem(void* c, uint32_t i) {
  PassCtx* ctx = static_cast<PassCtx*>(c);
  AnalyseArea(*ctx->p, ctx->key, *ctx->model, i % ctx->cols, i / ctx->cols, &ctx->recs[i]);
}

}  // namespace

void AnalyseHighPlane(const PlaneView& p, bool key, const RateModel& model, BlockRecord* areas) {
  PassCtx ctx{&p, key, &model, areas, p.width / 16};
  RunPass((p.width / 16) * (p.height / 16), AreaItem, &ctx);
}

void AnalysePlane(const PlaneView& p, bool key, const RateModel& model, BlockRecord* recs) {
  PassCtx ctx{&p, key, &model, recs, p.width / 8};
  uint32_t n = (p.width / 8) * (p.height / 8);
  if (!key) RunPass(n, MotionItem, &ctx);
  RunPass(n, CandidateItem, &ctx);
}

}  // namespace vell
