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
  int k = 0;
  for (int v = lo; v <= hi; ++v)
    for (int c = count[v]; c > 0; --c) out[k++] = uint8_t(v);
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

// Rate of a run block from the runs of equal values of its scanned samples (lengths len,
// n runs covering 64 samples), stretch by stretch as RunStretches splits them: a sample
// followed by its equal starts a repeat of up to 16; the last sample of a run starts a
// stretch of differing values that takes in every following run of one sample, up to 16.
int32_t RunRateOfRuns(const uint8_t* len, int32_t k2, int32_t k7) {
  int32_t rate = 1024;
  int pos = 0, r = 0, off = 0;
  while (pos < 63) {
    int rem = len[r] - off;
    if (rem >= 2) {
      int l = rem < 16 ? rem : 16;
      rate += 256 + k7 + k2;
      pos += l, off += l;
      if (off == len[r]) ++r, off = 0;
    } else {
      int l = 1;
      ++pos, ++r, off = 0;
      while (pos < 64 && l < 16 && len[r] == 1) ++l, ++pos, ++r;
      rate += 256 + k7 + k2 * l;
    }
  }
  if (pos == 63) rate += k2;
  return rate;
}

}  // namespace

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

// SAD of the first n bytes of p (n <= 16) against v.
inline uint32_t PrefixSad(__m128i p, int n, __m128i v) {
  const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(kPrefix.m[n]));
  const __m128i d = _mm_sad_epu8(_mm_and_si128(p, m), _mm_and_si128(v, m));
  return uint32_t(_mm_cvtsi128_si32(d) + _mm_cvtsi128_si32(_mm_srli_si128(d, 8)));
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

}  // namespace

// Every tolerance splits the scan greedily into segments. The spread and the median of
// every possible segment come from one table (the routine table's run_segments); a larger
// tolerance never shortens the segment that starts at a given sample, so each start keeps
// its length, the spread that would admit its next sample (256 when it cannot grow) and
// the cost of its current length, and a tolerance grows only the segments whose next
// spread it admits.
int RunPoints(const uint8_t s[64], int pat, const uint8_t* s16, int32_t k2, int32_t k7, RunPoint out[256],
              uint32_t step, bool squared) {
  const uint8_t* pos = kRunPatterns[pat];
  alignas(32) uint8_t scan[80], spread[16][64], median[16][64];
  Dsp().run_segments(s, pat, scan, spread, median);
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
    const __m128i v = _mm_set1_epi8(char(median[l - 1][i]));
    if (!s16) return l == 1 ? 0u : measure(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scan + i)), l, v);
    uint32_t c = 0;
    for (int k = 0; k < 4 * l; k += 16)
      c += measure(_mm_loadu_si128(reinterpret_cast<const __m128i*>(area + 4 * i + k)), std::min(16, 4 * l - k), v);
    return c;
  };
  uint8_t length[64], priced[64];
  uint16_t grow_at[64];
  uint32_t cost[64];
  std::memset(length, 1, 64);
  std::memset(priced, 0, 64);
  for (int i = 0; i < 64; ++i) grow_at[i] = spread[1][i];
  grow_at[63] = 256;
  int n = 0;
  uint32_t t = step / 2;
  while (t < 256) {
    uint32_t next = 256, dist = 0;
    uint8_t run_len[65];
    int runs = 0, last_value = -1;
    for (int i = 0; i < 64;) {
      int l = length[i];
      if (grow_at[i] <= t) {
        const int limit = std::min(16, 64 - i);
        do ++l;
        while (l < limit && spread[l][i] <= t);
        length[i] = uint8_t(l);
        grow_at[i] = l < limit ? spread[l][i] : 256;
      }
      if (priced[i] != l) {
        cost[i] = segment_cost(i, l);
        priced[i] = uint8_t(l);
      }
      next = std::min<uint32_t>(next, grow_at[i]);
      dist += cost[i];
      const int value = median[l - 1][i];
      if (value == last_value) {
        run_len[runs - 1] = uint8_t(run_len[runs - 1] + l);
      } else {
        run_len[runs++] = uint8_t(l);
        last_value = value;
      }
      i += l;
    }
    out[n++] = {RunRateOfRuns(run_len, k2, k7), dist, t};
    t = step ? std::max(next, step * (t + 1)) : next;
  }
  return n;
}

}  // namespace vell
