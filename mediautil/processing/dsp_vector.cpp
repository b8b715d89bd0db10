// Vector versions of the processing routines: SSE2 (two doubles or four pixels per
// register) and AVX2 (four doubles, one pixel's four channel sums, per register). Each
// gives exactly the portable reference's result: the double sums are formed with the same
// multiplications and additions in the same order, and the byte stages are exact.
#include <immintrin.h>

#include <cstring>

#include "mediautil/processing/dsp.h"

namespace vell {

namespace {

// The target attributes let single functions use SSE2 or AVX2 instructions. These functions are
// reached only through tables that Build fills for the processor's reported level or a lower one.
#define VELL_SSE2 __attribute__((target("sse2")))
#define VELL_AVX2 __attribute__((target("avx2")))

// ---- SSE2 ----

VELL_SSE2 inline __m128i Pixel4(uint32_t p) {
  // Zero-extends the four bytes of p into four 32-bit lanes, in the order blue, green, red, fourth
  // byte.
  const __m128i z = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(p)), z), z);
}

// Keeps a pixel's four sums in two registers: lo holds blue and green, hi holds red and the fourth
// byte. Each lane does the reference's multiply and then add, and the int-to-double conversion is
// exact, so the results match.
VELL_SSE2 void ResampleRowSse2(const uint32_t* src, int32_t count, const int32_t* start, const int32_t* index,
                               const double* weight, double* out) {
  for (int32_t i = 0; i < count; ++i) {
    __m128d lo = _mm_setzero_pd(), hi = _mm_setzero_pd();
    for (int32_t k = start[i]; k < start[i + 1]; ++k) {
      const __m128i v = Pixel4(src[index[k]]);
      const __m128d w = _mm_set1_pd(weight[k]);
      lo = _mm_add_pd(lo, _mm_mul_pd(w, _mm_cvtepi32_pd(v)));
      // The 8-byte shift moves lanes 2 and 3 (red and the fourth byte) down into the two lanes the
      // conversion reads.
      hi = _mm_add_pd(hi, _mm_mul_pd(w, _mm_cvtepi32_pd(_mm_srli_si128(v, 8))));
    }
    _mm_storeu_pd(out + 4 * i, lo);
    _mm_storeu_pd(out + 4 * i + 2, hi);
  }
}

// Clamps to [0, 254.5], adds 0.5 and truncates: 254.7 gives 255, -3 gives 0 and 100.4 gives 100,
// as RoundChannel does. The two results sit in the low two 32-bit lanes.
VELL_SSE2 inline __m128i RoundPair(__m128d v) {
  v = _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(254.5));
  return _mm_cvttpd_epi32(_mm_add_pd(v, _mm_set1_pd(0.5)));
}

// The lanes hold 0..255, so the signed and then unsigned saturating packs lose nothing. The low 32
// bits then hold blue, green, red and the fourth byte.
VELL_SSE2 inline uint32_t PackPixel(__m128i lanes) {
  const __m128i w = _mm_packs_epi32(lanes, lanes);
  return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(w, w)));
}

VELL_SSE2 void ResampleAccumulateSse2(const double* row, double w, int32_t count, double* acc) {
  const __m128d wv = _mm_set1_pd(w);
  int32_t i = 0;
  // Handles four doubles per pass in two registers. Every element is independent, so the scalar
  // tail for the last count % 4 elements gives the same values.
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_pd(acc + i, _mm_add_pd(_mm_loadu_pd(acc + i), _mm_mul_pd(wv, _mm_loadu_pd(row + i))));
    _mm_storeu_pd(acc + i + 2, _mm_add_pd(_mm_loadu_pd(acc + i + 2), _mm_mul_pd(wv, _mm_loadu_pd(row + i + 2))));
  }
  for (; i < count; ++i) acc[i] += w * row[i];
}

VELL_SSE2 void ResampleRoundSse2(const double* acc, int32_t count, uint32_t* out) {
  // unpacklo_epi64 joins the low halves of the two rounded pairs into four lanes in channel order.
  for (int32_t i = 0; i < count; ++i)
    out[i] = PackPixel(_mm_unpacklo_epi64(RoundPair(_mm_loadu_pd(acc + 4 * i)), RoundPair(_mm_loadu_pd(acc + 4 * i + 2))));
}

VELL_SSE2 inline __m128i Load(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VELL_SSE2 inline void Store(uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Per-byte compare-exchange across all sixteen bytes of four pixels: a gets the smaller of each
// byte and b the larger.
VELL_SSE2 inline void Sort2(__m128i& a, __m128i& b) {
  const __m128i t = a;
  a = _mm_min_epu8(t, b);
  b = _mm_max_epu8(t, b);
}

// The nine neighbourhood vectors of four pixels starting at x.
VELL_SSE2 inline void Neighbours(const uint32_t* above, const uint32_t* mid, const uint32_t* below, int32_t x,
                                 __m128i p[9]) {
  // Loads pixels x-1..x+4 of each row, so callers must keep x + 5 <= count. p[3*r+d] holds, for
  // each of the four pixels, the neighbour in row r at column offset d-1.
  const uint32_t* rows[3] = {above, mid, below};
  for (int r = 0; r < 3; ++r)
    for (int d = 0; d < 3; ++d) p[3 * r + d] = Load(rows[r] + x - 1 + d);
}

// Finishes a row tail with the reference routine on a window around it.
void Tail(void (*ref)(const uint32_t*, const uint32_t*, const uint32_t*, int32_t, uint32_t*),
          const uint32_t* above, const uint32_t* mid, const uint32_t* below, int32_t x, int32_t count,
          uint32_t* out) {
  // After the vector loop x + 5 > count, so n is at most 3 and the n + 2 window pixels fit in tmp.
  // The reference copies its window's first and last pixels, so only the interior, pixels
  // x..count-2, is taken.
  const int32_t n = count - 1 - x;  // pixels x..count-2 still to do
  if (n <= 0) return;
  uint32_t tmp[16];
  ref(above + x - 1, mid + x - 1, below + x - 1, n + 2, tmp);
  std::memcpy(out + x, tmp + 1, size_t(n) * 4);
}

VELL_SSE2 void MedianRowSse2(const uint32_t* above, const uint32_t* mid, const uint32_t* below, int32_t count,
                             uint32_t* out) {
  out[0] = mid[0];
  if (count > 1) out[count - 1] = mid[count - 1];
  int32_t x = 1;
  for (; x + 5 <= count; x += 4) {
    __m128i p[9];
    Neighbours(above, mid, below, x, p);
    // This fixed exchange network leaves the median of the nine values in p[4] for every byte,
    // fourth byte included. That equals the reference's nth_element result.
    Sort2(p[1], p[2]); Sort2(p[4], p[5]); Sort2(p[7], p[8]);
    Sort2(p[0], p[1]); Sort2(p[3], p[4]); Sort2(p[6], p[7]);
    Sort2(p[1], p[2]); Sort2(p[4], p[5]); Sort2(p[7], p[8]);
    Sort2(p[0], p[3]); Sort2(p[5], p[8]); Sort2(p[4], p[7]);
    Sort2(p[3], p[6]); Sort2(p[1], p[4]); Sort2(p[2], p[5]);
    Sort2(p[4], p[7]); Sort2(p[4], p[2]); Sort2(p[6], p[4]);
    Sort2(p[4], p[2]);
    Store(out + x, p[4]);
  }
  Tail(ProcessingReference().median_row, above, mid, below, x, count, out);
}

VELL_SSE2 void PreditherRowSse2(const uint32_t* above, const uint32_t* mid, const uint32_t* below, int32_t count,
                                const uint8_t* thr, uint32_t* out) {
  out[0] = mid[0] & 0xFFFFFF;
  if (count > 1) out[count - 1] = mid[count - 1] & 0xFFFFFF;
  const __m128i rgb = _mm_set1_epi32(0xFFFFFF), byte = _mm_set1_epi32(0xFF);
  const __m128i top3 = _mm_set1_epi32(0xE0E0E0), high = _mm_set1_epi32(0xF0F0F0), low = _mm_set1_epi32(0x0F0F0F);
  const __m128i four = _mm_set1_epi32(4), sixteen = _mm_set1_epi32(16), step = _mm_set1_epi8(16);
  const __m128i z = _mm_setzero_si128();
  int32_t x = 1;
  for (; x + 5 <= count; x += 4) {
    __m128i p[9];
    Neighbours(above, mid, below, x, p);
    __m128i mn = p[0], mx = p[0];
    for (int i = 1; i < 9; ++i) {
      mn = _mm_min_epu8(mn, p[i]);
      mx = _mm_max_epu8(mx, p[i]);
    }
    // The saturating max minus min cannot underflow. Masking off the fourth byte keeps it out of
    // the sum, as in the reference.
    const __m128i range = _mm_and_si128(_mm_subs_epu8(mx, mn), rgb);
    // Adds the three channel ranges inside each 32-bit lane. The last shift needs no mask because
    // the fourth byte of range is already 0.
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(range, byte),
                                                    _mm_and_si128(_mm_srli_epi32(range, 8), byte)),
                                      _mm_srli_epi32(range, 16));
    // A byte is at least 32 exactly when one of its top three bits is set, so a lane is bright
    // when mx & 0xE0E0E0 is non-zero.
    const __m128i bright = _mm_xor_si128(_mm_cmpeq_epi32(_mm_and_si128(mx, top3), z), _mm_set1_epi32(-1));
    // sum > 4 and sum < 16 is the reference's 5..15 test. sum is at most 765, so the signed
    // compares are exact.
    const __m128i in_range = _mm_and_si128(_mm_cmpgt_epi32(sum, four), _mm_cmpgt_epi32(sixteen, sum));
    const __m128i take = _mm_and_si128(bright, in_range);
    const __m128i c = _mm_and_si128(p[4], rgb);
    uint32_t t4;
    std::memcpy(&t4, thr + x, 4);
    // Spreads the thresholds thr[x..x+3] into their pixels' lanes and copies each into bytes 0-2,
    // leaving byte 3 zero.
    __m128i t = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(t4)), z), z);
    t = _mm_or_si128(_mm_or_si128(t, _mm_slli_epi32(t, 8)), _mm_slli_epi32(t, 16));
    // For thresholds below 128, the signed byte compare equals the reference's unsigned one. A low
    // nibble above the threshold selects a step of 16 for that byte.
    const __m128i up = _mm_and_si128(_mm_cmpgt_epi8(_mm_and_si128(c, low), t), step);
    // The saturating add caps at 255, like std::min(d + 16, 255). Byte 3 of c is 0 and gets no
    // step, so the fourth byte comes out 0.
    const __m128i dithered = _mm_adds_epu8(_mm_and_si128(c, high), up);
    Store(out + x, _mm_or_si128(_mm_and_si128(take, dithered), _mm_andnot_si128(take, c)));
  }
  const int32_t n = count - 1 - x;
  if (n > 0) {
    uint32_t tmp[16];
    // Same windowed tail as Tail(). The thresholds are shifted by the same x - 1, so thr[x] still
    // belongs to pixel x.
    ProcessingReference().predither_row(above + x - 1, mid + x - 1, below + x - 1, n + 2, thr + x - 1, tmp);
    std::memcpy(out + x, tmp + 1, size_t(n) * 4);
  }
}

VELL_SSE2 void BlackRowSse2(const uint32_t* src, int32_t count, uint32_t t, uint32_t* out) {
  // limit is t + 1, and m is the largest colour byte of each pixel, found in byte 0 of max(p, p >>
  // 8, p >> 16). So m < t + 1 is the reference's test that all three bytes are <= t.
  const __m128i limit = _mm_set1_epi32(int(t) + 1), byte = _mm_set1_epi32(0xFF), alpha = _mm_set1_epi32(int(0xFF000000u));
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i p = Load(src + i);
    const __m128i m = _mm_and_si128(_mm_max_epu8(_mm_max_epu8(p, _mm_srli_epi32(p, 8)), _mm_srli_epi32(p, 16)), byte);
    const __m128i dark = _mm_cmpgt_epi32(limit, m);
    Store(out + i, _mm_or_si128(_mm_and_si128(dark, _mm_and_si128(p, alpha)), _mm_andnot_si128(dark, p)));
  }
  // The last count % 4 pixels go through the reference routine.
  if (i < count) ProcessingReference().black_row(src + i, count - i, t, out + i);
}

// ---- AVX2 ----

VELL_AVX2 void ResampleRowAvx2(const uint32_t* src, int32_t count, const int32_t* start, const int32_t* index,
                               const double* weight, double* out) {
  // One register holds all four channel sums of a pixel. The bytes are zero-extended, and each
  // lane multiplies and then adds like the reference.
  for (int32_t i = 0; i < count; ++i) {
    __m256d acc = _mm256_setzero_pd();
    for (int32_t k = start[i]; k < start[i + 1]; ++k) {
      const __m256d v = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int(src[index[k]]))));
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(weight[k]), v));
    }
    _mm256_storeu_pd(out + 4 * i, acc);
  }
}

VELL_AVX2 void ResampleAccumulateAvx2(const double* row, double w, int32_t count, double* acc) {
  const __m256d wv = _mm256_set1_pd(w);
  int32_t i = 0;
  // Handles eight doubles, two pixels, per pass. The scalar tail finishes the rest with the same
  // per-element arithmetic.
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_pd(acc + i, _mm256_add_pd(_mm256_loadu_pd(acc + i), _mm256_mul_pd(wv, _mm256_loadu_pd(row + i))));
    _mm256_storeu_pd(acc + i + 4,
                     _mm256_add_pd(_mm256_loadu_pd(acc + i + 4), _mm256_mul_pd(wv, _mm256_loadu_pd(row + i + 4))));
  }
  for (; i < count; ++i) acc[i] += w * row[i];
}

VELL_AVX2 void ResampleRoundAvx2(const double* acc, int32_t count, uint32_t* out) {
  const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(254.5), half = _mm256_set1_pd(0.5);
  int32_t i = 0;
  // Handles two pixels per pass: their eight rounded channels are packed to 16 and then 8 bits,
  // and the low 8 bytes are stored as two 32-bit pixels. An odd last pixel goes to the SSE2
  // version.
  for (; i + 2 <= count; i += 2) {
    const __m256d a = _mm256_loadu_pd(acc + 4 * i), b = _mm256_loadu_pd(acc + 4 * i + 4);
    const __m128i ia = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_min_pd(_mm256_max_pd(a, zero), top), half));
    const __m128i ib = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_min_pd(_mm256_max_pd(b, zero), top), half));
    const __m128i w16 = _mm_packs_epi32(ia, ib);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w16, w16));
  }
  if (i < count) ResampleRoundSse2(acc + 4 * i, count - i, out + i);
}

}  // namespace

void ProcessingFillSse2(ProcessingDsp* dsp) {
  dsp->resample_row = ResampleRowSse2;
  dsp->resample_accumulate = ResampleAccumulateSse2;
  dsp->resample_round = ResampleRoundSse2;
  dsp->median_row = MedianRowSse2;
  dsp->predither_row = PreditherRowSse2;
  dsp->black_row = BlackRowSse2;
}

// Only the resampling entries change. Median, pre-dither and black threshold keep the SSE2
// routines that Build installs first.
void ProcessingFillAvx2(ProcessingDsp* dsp) {
  dsp->resample_row = ResampleRowAvx2;
  dsp->resample_accumulate = ResampleAccumulateAvx2;
  dsp->resample_round = ResampleRoundAvx2;
}

}  // namespace vell
