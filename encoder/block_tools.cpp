// Pattern and run helpers of the block analysis and the plane coder.
#include "encoder/block_tools.h"

#include <emmintrin.h>

#include <algorithm>

#include "decoder/tables.h"
#include "encoder/encoder_dsp.h"

namespace vell {

namespace {

// Counts of the n samples (n a multiple of 16, at most 256) between the smallest lo and the
// largest hi, which are returned; only those counters are cleared. A count of 256 (every
// sample equal) wraps to 0, so callers treat lo == hi apart.
void CountSamples(const uint8_t* in, int n, uint8_t count[256 + 16], int* lo_out, int* hi_out) {
  __m128i mn = _mm_set1_epi8(char(0xFF)), mx = _mm_setzero_si128();
  for (int i = 0; i < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    mn = _mm_min_epu8(mn, v), mx = _mm_max_epu8(mx, v);
  }
  mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 8)), mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 8));
  mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 4)), mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 4));
  mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 2)), mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 2));
  mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 1)), mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 1));
  const int lo = _mm_cvtsi128_si32(mn) & 255, hi = _mm_cvtsi128_si32(mx) & 255;
  for (int v = lo; v <= hi; v += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(count + v), _mm_setzero_si128());
  for (int i = 0; i < n; ++i) count[in[i]]++;
  *lo_out = lo, *hi_out = hi;
}

}  // namespace

void SortSamples(const uint8_t* in, int n, uint8_t* out) {
  uint8_t count[256 + 16];
  int lo, hi;
  CountSamples(in, n, count, &lo, &hi);
  if (lo == hi) {
    std::memset(out, lo, size_t(n));
    return;
  }
  // Each value is written 16 times at its place and the next value's copies overwrite the
  // surplus, so that only counts above 16 take another step.
  alignas(16) uint8_t buffer[256 + 16];
  __m128i value = _mm_set1_epi8(char(lo));
  const __m128i one = _mm_set1_epi8(1);
  int k = 0;
  for (int v = lo; v <= hi; ++v, value = _mm_add_epi8(value, one)) {
    const int c = count[v];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer + k), value);
    for (int j = 16; j < c; j += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer + k + j), value);
    k += c;
  }
  std::memcpy(out, buffer, size_t(n));
}

uint8_t FillValue(const uint8_t* in, int n) {
  uint8_t count[256 + 16];
  int lo, hi;
  CountSamples(in, n, count, &lo, &hi);
  if (lo == hi) return uint8_t(lo);
  // The samples n / 2 - 1 and n / 2 of the sorted order.
  int seen = 0, v = lo;
  while (seen + count[v] < n / 2) seen += count[v++];
  const int a = v;
  if (seen + count[v] < n / 2 + 1) {
    seen += count[v++];
    while (!count[v]) ++v;
  }
  return uint8_t((a + v) / 2);
}

uint8_t FillValueRef(const uint8_t* in, int n) {
  uint8_t sorted[256];
  SortSamplesRef(in, n, sorted);
  return uint8_t((sorted[n / 2 - 1] + sorted[n / 2]) / 2);
}

void SortSamplesRef(const uint8_t* in, int n, uint8_t* out) {
  std::memcpy(out, in, size_t(n));
  std::sort(out, out + n);
}

namespace {

// The split search of the pattern colours; cost(i, lo, hi) prices a split.
template <typename Cost>
void ChooseColours(const uint8_t s[64], Cost cost_of, uint8_t* lo_out, uint8_t* hi_out) {
  int last_lo = -1, last_hi = -1;
  uint32_t best = UINT32_MAX;
  int best_lo = s[0], best_hi = s[63];
  for (int i = 1; i < 64; ++i) {
    if (s[i] == s[i - 1]) continue;
    int lo = (i & 1) ? (s[i / 2] + s[i / 2 + 1]) / 2 : s[i / 2];
    int m = i + (63 - i) / 2;
    int hi = (i & 1) ? s[m] : (s[m] + s[m + 1]) / 2;
    if (lo == last_lo && hi == last_hi) continue;
    last_lo = lo, last_hi = hi;
    uint32_t cost = cost_of(i, lo, hi);
    if (cost < best) {
      best = cost, best_lo = lo, best_hi = hi;
      if (cost == 0) break;
    }
  }
  *lo_out = uint8_t(best_lo);
  *hi_out = uint8_t(best_hi);
}

}  // namespace

// The same search priced in closed form and chosen without branching on the samples (the
// splits of natural blocks come and go at random). Split i = 2j + 1 takes the colours
// (s[j] + s[j + 1]) / 2 and s[j + 32], split 2j the colours s[j] and (s[j + 31] + s[j + 32])
// / 2; with the samples up to each colour below it and the rest above, the summed SAD reduces
// to the forms below (P the prefix sums). Both colours only grow with i, so a pair never
// returns once it has changed: a split is tried when its sample differs from the one before
// and no split since its pair last changed was tried. The early end at a cost of 0 changes
// nothing (no later cost is lower).
void PatternColours(const uint8_t s[64], uint8_t* lo_out, uint8_t* hi_out) {
  int32_t P[65];
  P[0] = 0;
  for (int i = 0; i < 64; ++i) P[i + 1] = P[i] + s[i];
  int32_t cost[64], pair[64];
  pair[0] = -1;
  for (int j = 0; j < 32; ++j) {
    const int i = 2 * j + 1, lo = (s[j] + s[j + 1]) >> 1, hi = s[j + 32];
    cost[i] = lo + hi + 2 * (P[i] - P[j + 1] - P[j + 33]) + P[64];
    pair[i] = lo | hi << 8;
  }
  for (int j = 1; j < 32; ++j) {
    const int i = 2 * j, lo = s[j], hi = (s[j + 31] + s[j + 32]) >> 1;
    cost[i] = 2 * lo + 2 * (P[i] - P[j + 1] - P[j + 32]) + P[64];
    pair[i] = lo | hi << 8;
  }
  // seen: some split since the pair last changed differed from its predecessor. Splits not
  // tried cost more than any block.
  uint32_t seen = 0, prev_differs = 0;
  for (int i = 1; i < 64; ++i) {
    const uint32_t differs = s[i] != s[i - 1], changed = pair[i] != pair[i - 1];
    seen = (seen | prev_differs) & (changed ^ 1u);
    cost[i] |= int32_t((differs & (seen ^ 1u)) - 1u) & INT32_MAX;
    prev_differs = differs;
  }
  int32_t best = INT32_MAX;
  for (int i = 1; i < 64; ++i) best = std::min(best, cost[i]);
  if (best == INT32_MAX) {  // every sample equal
    *lo_out = s[0], *hi_out = s[63];
    return;
  }
  int i = 1;
  while (cost[i] != best) ++i;
  *lo_out = uint8_t(pair[i] & 255);
  *hi_out = uint8_t(pair[i] >> 8);
}

void PatternColoursRef(const uint8_t s[64], uint8_t* lo_out, uint8_t* hi_out) {
  ChooseColours(
      s,
      [&](int i, int lo, int hi) {
        uint32_t cost = 0;
        for (int j = 0; j < i; ++j) cost += uint32_t(std::abs(int(s[j]) - lo));
        for (int j = i; j < 64; ++j) cost += uint32_t(std::abs(int(s[j]) - hi));
        return cost;
      },
      lo_out, hi_out);
}

void PatternApply(const uint8_t s[64], uint8_t lo, uint8_t hi, uint8_t out[64]) { Dsp().pattern_apply(s, lo, hi, out); }

int BestRunPattern(const uint8_t s[64]) {
  uint32_t scores[16];
  Dsp().run_scores(s, scores);
  int best = 0;
  for (int p = 1; p < 16; ++p)
    if (scores[p] < scores[best]) best = p;
  return best;
}

uint32_t RunSegments(const uint8_t s[64], int pat, uint32_t t, uint8_t vals[64]) {
  const uint8_t* pos = kRunPatterns[pat];
  uint8_t scan[64];
  for (int i = 0; i < 64; ++i) scan[i] = s[pos[i]];
  uint32_t next = 256;
  int i = 0;
  while (i < 64) {
    int mn = scan[i], mx = scan[i];
    int j = i + 1;
    while (j < 64 && j - i < 16) {
      int nmn = std::min<int>(mn, scan[j]), nmx = std::max<int>(mx, scan[j]);
      if (uint32_t(nmx - nmn) > t) {
        next = std::min<uint32_t>(next, uint32_t(nmx - nmn));
        break;
      }
      mn = nmn, mx = nmx, ++j;
    }
    uint8_t seg[16];
    int n = j - i;
    for (int a = 0; a < n; ++a) {  // insertion sort: at most 16 samples
      uint8_t v = scan[i + a];
      int b = a;
      for (; b > 0 && seg[b - 1] > v; --b) seg[b] = seg[b - 1];
      seg[b] = v;
    }
    uint8_t v = (n & 1) ? seg[n / 2] : uint8_t((seg[n / 2 - 1] + seg[n / 2]) / 2);
    for (int q = i; q < j; ++q) vals[q] = v;
    i = j;
  }
  return next;
}

int RunStretches(const uint8_t v[64], RunStretch out[64], bool* tail) {
  int n = 0, i = 0;
  while (i < 63) {
    int len;
    bool repeat = v[i] == v[i + 1];
    if (repeat) {
      len = 2;
      while (i + len < 64 && len < 16 && v[i + len] == v[i]) ++len;
    } else {
      len = 1;
      while (i + len < 64 && len < 16 && v[i + len] != v[i + len - 1] &&
             !(i + len + 1 < 64 && v[i + len] == v[i + len + 1]))
        ++len;
    }
    out[n++] = {uint8_t(i), uint8_t(len), repeat};
    i += len;
  }
  *tail = i == 63;
  return n;
}

int32_t RunRate(const uint8_t vals[64], int32_t k2, int32_t k7) {
  RunStretch st[64];
  bool tail;
  int n = RunStretches(vals, st, &tail);
  int32_t rate = 1024;
  for (int i = 0; i < n; ++i) rate += 256 + k7 + (st[i].repeat ? k2 : k2 * st[i].len);
  if (tail) rate += k2;
  return rate;
}

void RunFill(const uint8_t vals[64], int pat, uint8_t out[64]) {
  const uint8_t* pos = kRunPatterns[pat];
  for (int i = 0; i < 64; ++i) out[pos[i]] = vals[i];
}

int RunPointsRef(const uint8_t s[64], int pat, const uint8_t* s16, int32_t k2, int32_t k7, RunPoint out[256],
                 uint32_t step, bool squared) {
  const EncoderDsp& ref = *EncoderDspAt(0);
  int n = 0;
  uint32_t t = step / 2;
  while (t < 256) {
    uint8_t vals[64], blk[64];
    uint32_t next = RunSegments(s, pat, t, vals);
    RunFill(vals, pat, blk);
    const uint32_t dist = squared ? (s16 ? ref.enlarged_sse(blk, s16) : ref.sse64(blk, s))
                                  : (s16 ? ref.enlarged_sad(blk, s16) : ref.sad64(blk, s));
    out[n++] = {RunRate(vals, k2, k7), dist, t};
    t = step ? std::max(next, step * (t + 1)) : next;
  }
  return n;
}

namespace {

// What a run of each length adds: its repeats (bits 0-7), its sample left over (bits 8-15),
// whether it is a run of equal values (bit 16) and the sample again (bit 24).
struct RunCounts {
  uint32_t of[65];
  RunCounts() {
    for (int l = 0; l <= 64; ++l) {
      const uint32_t rest = uint32_t(l & 15), single = rest == 1;
      of[l] = (uint32_t(l >> 4) + (rest >= 2)) | single << 8 | uint32_t(l >= 2) << 16 | single << 24;
    }
  }
};
const RunCounts kRunCounts;

}  // namespace

// A run of L equal values is taken 16 at a time while two or more are left; the one sample
// a run of 1, 17, 33 or 49 leaves starts a stretch of differing values with every run of
// one sample after it, cut into stretches of 16. A block whose last such stretch would hold
// only position 63 codes that sample alone at the end. So the rate follows from counts
// alone, gathered here without branching on the lengths.
int32_t RunRateOfRuns(const uint8_t* len, int runs, int32_t k2, int32_t k7) {
  uint32_t counts = 0;  // repeats and single samples, one byte each
  int stretches = 0, m = 0;  // m: samples of the open stretch of differing values
  for (int r = 0; r < runs; ++r) {
    const uint32_t c = kRunCounts.of[len[r]];
    const int equal = -int((c >> 16) & 1);  // all bits set for a run of equal values
    counts += c & 0xFFFF;
    stretches += ((m + 15) >> 4) & equal;  // such a run closes the open stretch
    m = (m & ~equal) + int(c >> 24);
  }
  const int repeats = int(counts & 255), singles = int(counts >> 8);
  const bool tail = (m & 15) == 1;
  stretches += ((m + 15) >> 4) - tail;
  return 1024 + (256 + k7) * (repeats + stretches) + k2 * (repeats + singles);
}

namespace {

// Byte masks: the first l bytes set.
struct PrefixMasks {
  alignas(16) uint8_t m[17][16];
  PrefixMasks() {
    for (int l = 0; l <= 16; ++l)
      for (int j = 0; j < 16; ++j) m[l][j] = j < l ? 0xFF : 0;
  }
};
const PrefixMasks kPrefix;

// Bit l set for each segment length l + 1 that fits from sample i on (at most 16).
struct FitMasks {
  uint16_t mask[64];
  FitMasks() {
    for (int i = 0; i < 64; ++i) mask[i] = uint16_t((1u << std::min(16, 64 - i)) - 1);
  }
};
const FitMasks kFits;

// SAD of the first n bytes of p (n <= 16) against v.
inline uint32_t PrefixSad(__m128i p, int n, __m128i v) {
  const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(kPrefix.m[n]));
  const __m128i d = _mm_sad_epu8(_mm_and_si128(p, m), _mm_and_si128(v, m));
  return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(d, _mm_unpackhi_epi64(d, d))));
}

// Sum of squared differences of the first n bytes of p (n <= 16) against v.
inline uint32_t PrefixSse(__m128i p, int n, __m128i v) {
  const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(kPrefix.m[n]));
  const __m128i a = _mm_and_si128(p, m), b = _mm_and_si128(v, m), zero = _mm_setzero_si128();
  const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
  const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
  return uint32_t(_mm_cvtsi128_si32(sum));
}

// One step of a transposition: in each group of 2 d vectors, vector h and vector h + d give
// their interleaved low halves to h and high halves to h + d.
template <typename Lo, typename Hi>
inline void Interleave(const __m128i* in, __m128i* out, int d, Lo lo, Hi hi) {
#pragma GCC unroll 16
  for (int g = 0; g < 16; g += 2 * d)
#pragma GCC unroll 16
    for (int h = g; h < g + d; ++h) out[h] = lo(in[h], in[h + d]), out[h + d] = hi(in[h], in[h + d]);
}

// The 16x16 bytes in[r][c] (rows pitch bytes apart) into out[c][r].
inline void Transpose16(const uint8_t* in, size_t pitch, uint8_t (*out)[32]) {
  __m128i a[16], b[16];
#pragma GCC unroll 16
  for (int r = 0; r < 16; ++r) a[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r * pitch));
  Interleave(a, b, 1, [](__m128i x, __m128i y) { return _mm_unpacklo_epi8(x, y); },
             [](__m128i x, __m128i y) { return _mm_unpackhi_epi8(x, y); });
  Interleave(b, a, 2, [](__m128i x, __m128i y) { return _mm_unpacklo_epi16(x, y); },
             [](__m128i x, __m128i y) { return _mm_unpackhi_epi16(x, y); });
  Interleave(a, b, 4, [](__m128i x, __m128i y) { return _mm_unpacklo_epi32(x, y); },
             [](__m128i x, __m128i y) { return _mm_unpackhi_epi32(x, y); });
  Interleave(b, a, 8, [](__m128i x, __m128i y) { return _mm_unpacklo_epi64(x, y); },
             [](__m128i x, __m128i y) { return _mm_unpackhi_epi64(x, y); });
  // a[k] now holds the column of index bit-permuted k.
  static constexpr int kColumn[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(out[kColumn[k]]), a[k]);
}

}  // namespace

// Every tolerance splits the scan greedily into segments. The spread and the median of
// every possible segment come from one table (the routine table's run_segments), turned
// so that the 16 spreads of the segments starting at one sample lie in one vector: the
// segment a tolerance lets start there is as long as the spreads it admits, found with
// one compare and no branch on the data. The walk over the segments then adds their
// costs and equal-value runs without branching on the values either.
int RunPoints(const uint8_t s[64], int pat, const uint8_t* s16, int32_t k2, int32_t k7, RunPoint out[256],
              uint32_t step, bool squared) {
  const uint8_t* pos = kRunPatterns[pat];
  alignas(32) uint8_t scan[80], spread[16][64], median[16][64];
  Dsp().run_segments(s, pat, scan, spread, median);
  // by_start[i][l]: the spread of scan[i..i+l], for l up to 15 and i + l < 64; 255 past
  // the end of the scan and at l = 16 up to 31.
  alignas(16) uint8_t by_start[64][32];
#pragma GCC unroll 4
  for (int c = 0; c < 64; c += 16) Transpose16(spread[0] + c, 64, by_start + c);
  const __m128i ones = _mm_set1_epi8(-1);
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(by_start[i] + 16), ones);
#pragma GCC unroll 16
  for (int i = 49; i < 64; ++i) {
    __m128i* row = reinterpret_cast<__m128i*>(by_start[i]);
    const __m128i fits = _mm_load_si128(reinterpret_cast<const __m128i*>(kPrefix.m[64 - i]));
    _mm_store_si128(row, _mm_or_si128(_mm_load_si128(row), _mm_andnot_si128(fits, ones)));
  }
  // Unless the block holds both 0 and 255, no segment spreads 255, so a growth at 255 (past
  // the end) means none: 256.
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan)), hi = lo;
  for (int c = 16; c < 64; c += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan + c));
    lo = _mm_min_epu8(lo, v), hi = _mm_max_epu8(hi, v);
  }
  const bool full_range = _mm_movemask_epi8(_mm_cmpeq_epi8(lo, _mm_setzero_si128())) != 0 &&
                          _mm_movemask_epi8(_mm_cmpeq_epi8(hi, ones)) != 0;
  // The samples each scan position stands for, with s16: its 2x2 square, four bytes a
  // position so that a segment's samples are contiguous.
  alignas(16) uint8_t area[64 * 4 + 64];
  if (s16)
    for (int i = 0; i < 64; ++i) {
      const uint8_t* q = s16 + 32 * (pos[i] / 8) + 2 * (pos[i] % 8);
      area[4 * i] = q[0], area[4 * i + 1] = q[1], area[4 * i + 2] = q[16], area[4 * i + 3] = q[17];
    }
  // The cost of scan[i..i+l) at its median.
  auto measure = [squared](__m128i p, int n, __m128i v) { return squared ? PrefixSse(p, n, v) : PrefixSad(p, n, v); };
  auto segment_cost = [&](int i, int l) {
    const __m128i v = _mm_set1_epi32(int(median[l - 1][i] * 0x01010101u));
    if (!s16) return measure(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scan + i)), l, v);
    uint32_t c = 0;
    for (int k = 0; k < 4 * l; k += 16)
      c += measure(_mm_loadu_si128(reinterpret_cast<const __m128i*>(area + 4 * i + k)), std::min(16, 4 * l - k), v);
    return c;
  };
  // With s16 a segment's cost is kept until its length changes.
  uint8_t priced[64];
  uint32_t cost[64];
  std::memset(priced, 0, 64);
  int n = 0;
  uint32_t t = step / 2;
  while (t < 256) {
    const __m128i tv = _mm_set1_epi8(char(t));
    uint32_t next = 256, dist = 0;
    uint8_t run_len[65] = {};
    int runs = 0, last_value = -1;
    for (int i = 0; i < 64;) {
      const __m128i sp = _mm_load_si128(reinterpret_cast<const __m128i*>(by_start[i]));
      // The spreads the tolerance admits are a prefix (a longer segment never spreads less).
      const uint32_t fits = kFits.mask[i];
      const uint32_t admitted = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(sp, tv), tv))) & fits;
      const int l = __builtin_ctz(~admitted);
      uint32_t grow = by_start[i][l];
      if (full_range) grow |= (0u - uint32_t(admitted == fits)) & 256;  // cannot grow: 256 (or more)
      next = std::min(next, grow);
      if (s16) {
        if (priced[i] != l) {
          cost[i] = segment_cost(i, l);
          priced[i] = uint8_t(l);
        }
        dist += cost[i];
      } else {
        dist += segment_cost(i, l);
      }
      const int value = median[l - 1][i];
      const bool same = value == last_value;
      runs += !same;
      run_len[runs - 1] = uint8_t(run_len[runs - 1] + l);  // a new run's length starts at 0
      last_value = value;
      i += l;
    }
    next += next == 255 && !full_range;
    out[n++] = {RunRateOfRuns(run_len, runs, k2, k7), dist, t};
    t = step ? std::max(next, step * (t + 1)) : next;
  }
  return n;
}

}  // namespace vell
