// The encoder's inner loops: portable references first, then the SSE2 and AVX2 versions,
// then the tables of each vector level.
#include "encoder/encoder_dsp.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoder/idct.h"
#include "decoder/transpose_avx2.h"
#include "decoder/tables.h"

namespace vell {

namespace {

// ---------------------------------------------------------------------------------------
// Portable references.

uint32_t MotionRowC(const uint8_t* src, ptrdiff_t src_pitch, const uint8_t* ref, ptrdiff_t ref_pitch, int n,
                    uint16_t sads[32]) {
  uint32_t best = UINT32_MAX;
  for (int i = 0; i < 32; ++i) {
    uint32_t sad = 0;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) sad += uint32_t(std::abs(int(src[r * src_pitch + c]) - int(ref[r * ref_pitch + i + c])));
    sads[i] = uint16_t(sad);
    if (i < n) best = std::min(best, sad);
  }
  return best;
}

uint32_t Sad64C(const uint8_t* a, const uint8_t* b) {
  uint32_t s = 0;
  for (int i = 0; i < 64; ++i) s += uint32_t(std::abs(int(a[i]) - int(b[i])));
  return s;
}

uint32_t EnlargedSadC(const uint8_t s8[64], const uint8_t s16[256]) {
  uint32_t s = 0;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) s += uint32_t(std::abs(int(s8[8 * (j / 2) + i / 2]) - int(s16[16 * j + i])));
  return s;
}

uint32_t Sse64C(const uint8_t* a, const uint8_t* b) {
  uint32_t s = 0;
  for (int i = 0; i < 64; ++i) s += uint32_t((int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i])));
  return s;
}

uint32_t EnlargedSseC(const uint8_t s8[64], const uint8_t s16[256]) {
  uint32_t s = 0;
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      const int d = int(s8[8 * (j / 2) + i / 2]) - int(s16[16 * j + i]);
      s += uint32_t(d * d);
    }
  return s;
}

void PatternApplyC(const uint8_t s[64], uint8_t lo, uint8_t hi, uint8_t out[64]) {
  for (int i = 0; i < 64; ++i) out[i] = std::abs(int(s[i]) - hi) <= std::abs(int(s[i]) - lo) ? hi : lo;
}

// c.v: (v x c) >> 11, c in 2^-11 units.
inline int32_t M(int32_t c, int32_t v) { return int32_t((int64_t(v) * c) >> 11); }

void Fdct1D(const int32_t* x, int stride, int32_t* X, int out_stride) {
  int32_t x0 = x[0], x1 = x[stride], x2 = x[2 * stride], x3 = x[3 * stride];
  int32_t x4 = x[4 * stride], x5 = x[5 * stride], x6 = x[6 * stride], x7 = x[7 * stride];

  int32_t a = x0 + x7, b = x1 + x6, c = x2 + x5, d = x3 + x4;
  int32_t o0 = a + b + c + d;
  int32_t o4 = a + d - b - c;
  int32_t t = M(1448, a + b - c - d);
  int32_t o2 = a - d + t;
  int32_t o6 = a - d - t;
  int32_t m = x0 - x7, o = x1 - x6, l = (x2 - x5) + (x3 - x4);
  int32_t r = M(1448, (x2 - x5) + o);
  int32_t u = M(784, l - m - o);
  int32_t l2 = u + M(1108, l);
  int32_t o5 = m + l2 - r;
  int32_t o3 = m - r - l2;
  int32_t u2 = u + M(2676, m + o);
  int32_t o1 = m + r + u2;
  int32_t o7 = m + r - u2;
  const int os = out_stride;
  X[0] = o0, X[os] = o1, X[2 * os] = o2, X[3 * os] = o3;
  X[4 * os] = o4, X[5 * os] = o5, X[6 * os] = o6, X[7 * os] = o7;
}

void ForwardDctC(const int32_t samples[64], int32_t out[64]) {
  int32_t tmp[64];
  for (int i = 0; i < 64; ++i) tmp[i] = samples[i] * 256;
  for (int r = 0; r < 8; ++r) Fdct1D(tmp + 8 * r, 1, out + 8 * r, 1);
  for (int c = 0; c < 8; ++c) {
    int32_t col[8];
    Fdct1D(out + c, 8, col, 1);
    for (int r = 0; r < 8; ++r) out[8 * r + c] = col[r];
  }
}

bool QuantizeC(const int32_t coef[64], const int32_t mult[64], int16_t out[64]) {
  bool ac = false;
  for (int i = 0; i < 64; ++i) {
    int64_t v = (int64_t(coef[i]) * mult[i] + 0x1FFFFFFF) >> 30;
    if (v > 32767) v = 32767;
    if (v < -32767) v = -32767;
    out[i] = int16_t(v);
    if (i && v) ac = true;
  }
  return ac;
}

void AcLengthsC(const int16_t raster[64], CoefficientLengths* out) {
  out->sum = 0;
  out->top = 0;
  out->len[0] = 0;
  for (int i = 1; i < 64; ++i) {
    uint32_t m = uint32_t(std::abs(int(raster[i])));
    out->len[i] = uint8_t(m ? 32 - __builtin_clz(m) : 0);
    out->sum += out->len[i];
    out->top = std::max<uint32_t>(out->top, out->len[i]);
  }
  for (int j = 0; j < 16; ++j) {
    const uint8_t* q = out->len + kCoefficientScan[4 * j];
    const int l[4] = {q[0], q[1], q[8], q[9]};
    out->quad[j] = uint8_t(std::max(std::max(l[0], l[1]), std::max(l[2], l[3])));
    out->load[j] = uint8_t(l[0] + l[1] + l[2] + l[3] + (l[0] == 0) + (l[1] == 0) + (l[2] == 0) + (l[3] == 0));
    out->weight[j] = uint8_t(out->quad[j] ? 5 + 4 * out->quad[j] - out->load[j] : 0);
  }
}

bool QuantizeLengthsC(const int32_t coef[64], const int32_t mult[64], int16_t out[64], CoefficientLengths* lengths) {
  bool ac = QuantizeC(coef, mult, out);
  AcLengthsC(out, lengths);
  return ac;
}

void RunSegmentsC(const uint8_t s[64], int pat, uint8_t scan[80], uint8_t spread[16][64], uint8_t median[16][64]) {
  for (int i = 0; i < 64; ++i) scan[i] = s[kRunPatterns[pat][i]];
  std::memset(scan + 64, 0, 16);
  for (int i = 0; i < 64; ++i) {
    uint8_t seg[16];
    for (int k = 0; i + k < 64 && k < 16; ++k) {
      int b = k;  // insertion of scan[i + k] into the sorted seg[0..k)
      for (; b > 0 && seg[b - 1] > scan[i + k]; --b) seg[b] = seg[b - 1];
      seg[b] = scan[i + k];
      const int l = k + 1;
      spread[k][i] = uint8_t(seg[k] - seg[0]);
      median[k][i] = uint8_t((l & 1) ? seg[l / 2] : (seg[l / 2 - 1] + seg[l / 2]) / 2);
    }
  }
}

void RunScoresC(const uint8_t s[64], uint32_t scores[16]) {
  for (int p = 0; p < 16; ++p) {
    const uint8_t* pos = kRunPatterns[p];
    uint32_t v = 1;
    for (int i = 1; i < 64; ++i) {
      int d = std::abs(int(s[pos[i]]) - int(s[pos[i - 1]]));
      v += uint32_t(d) + (d != 0);
    }
    scores[p] = v;
  }
}

void RgbLumaC(const uint8_t* pixels, uint32_t n, uint8_t* y) {
  for (uint32_t x = 0; x < n; ++x) {
    const uint8_t* p = pixels + 4 * x;
    y[x] = uint8_t(((100 * p[0] + 516 * p[1] + 263 * p[2]) >> 10) + 16);
  }
}

void RgbChromaC(const uint8_t* row0, const uint8_t* row1, uint32_t w, uint8_t* cr, uint8_t* cb) {
  for (uint32_t i = 0; i < (w + 1) / 2; ++i) {
    const uint32_t x0 = 2 * i, x1 = 2 * i + 1 < w ? 2 * i + 1 : 2 * i;
    int32_t R = 0, G = 0, B = 0;
    const uint8_t* ps[4] = {row0 + 4 * x0, row0 + 4 * x1, row1 + 4 * x0, row1 + 4 * x1};
    for (const uint8_t* p : ps) B += p[0], G += p[1], R += p[2];
    cr[i] = uint8_t((450 * R - 377 * G - 73 * B) / 4096 + 128);
    cb[i] = uint8_t((450 * B - 298 * G - 152 * R) / 4096 + 128);
  }
}

void ReduceAreaC(const uint8_t* src, ptrdiff_t pitch, uint8_t s8[64]) {
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) {
      const uint8_t* p = src + (2 * j) * pitch + 2 * i;
      const int tl = p[0], tr = p[1], bl = p[pitch], br = p[pitch + 1];
      const int lo = std::max(std::min(tl, br), std::min(tr, bl));
      const int hi = std::min(std::max(tl, br), std::max(tr, bl));
      s8[8 * j + i] = uint8_t((lo + hi) / 2);
    }
}

void SortKeysC(const uint32_t* keys, int n, uint32_t* out) {
  std::copy(keys, keys + n, out);
  std::sort(out, out + n);
}

// ---------------------------------------------------------------------------------------
// SSE2 (every x86-64 processor has it).

#define VELL_SSE2 __attribute__((target("sse2")))

VELL_SSE2 inline __m128i LoadPair(const uint8_t* a, const uint8_t* b) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(lo), reinterpret_cast<const double*>(b)));
}

VELL_SSE2 inline uint32_t Fold(__m128i acc) {
  return uint32_t(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}

VELL_SSE2 uint32_t MotionRowSSE2(const uint8_t* src, ptrdiff_t src_pitch, const uint8_t* ref, ptrdiff_t ref_pitch,
                                 int n, uint16_t sads[32]) {
  __m128i s[4];
  for (int p = 0; p < 4; ++p) s[p] = LoadPair(src + 2 * p * src_pitch, src + (2 * p + 1) * src_pitch);
  uint32_t best = UINT32_MAX;
  for (int i = 0; i < 32; ++i) {
    __m128i acc = _mm_setzero_si128();
    for (int p = 0; p < 4; ++p)
      acc = _mm_add_epi64(acc, _mm_sad_epu8(s[p], LoadPair(ref + 2 * p * ref_pitch + i, ref + (2 * p + 1) * ref_pitch + i)));
    sads[i] = uint16_t(Fold(acc));
    if (i < n) best = std::min<uint32_t>(best, sads[i]);
  }
  return best;
}

VELL_SSE2 uint32_t Sad64SSE2(const uint8_t* a, const uint8_t* b) {
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(x, y));
  }
  return Fold(acc);
}

// The 8x8 block s8 enlarged against the 16x16 block s16: add(acc, enlarged, source) for each
// 16 samples, in order.
template <typename Add>
VELL_SSE2 inline __m128i EnlargedWith(const uint8_t s8[64], const uint8_t s16[256], Add add) {
  __m128i acc = _mm_setzero_si128();
  for (int j = 0; j < 8; ++j) {
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s8 + 8 * j));
    const __m128i wide = _mm_unpacklo_epi8(row, row);
    for (int k = 0; k < 32; k += 16) acc = add(acc, wide, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s16 + 32 * j + k)));
  }
  return acc;
}

VELL_SSE2 uint32_t EnlargedSadSSE2(const uint8_t s8[64], const uint8_t s16[256]) {
  return Fold(EnlargedWith(s8, s16, [](__m128i acc, __m128i x, __m128i y) { return _mm_add_epi64(acc, _mm_sad_epu8(x, y)); }));
}

VELL_SSE2 inline __m128i AbsDiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// Squares of the 16 byte differences of x and y, summed in pairs into four 32-bit lanes
// added to acc (a sum of squares of 64 or 256 bytes stays below 2^25).
VELL_SSE2 inline __m128i AddSquares(__m128i acc, __m128i x, __m128i y) {
  const __m128i d = AbsDiff(x, y), zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
  return _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
}

VELL_SSE2 inline uint32_t Fold32(__m128i acc) {
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
  return uint32_t(_mm_cvtsi128_si32(acc));
}

VELL_SSE2 uint32_t Sse64SSE2(const uint8_t* a, const uint8_t* b) {
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16)
    acc = AddSquares(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
  return Fold32(acc);
}

VELL_SSE2 uint32_t EnlargedSseSSE2(const uint8_t s8[64], const uint8_t s16[256]) {
  return Fold32(EnlargedWith(s8, s16, AddSquares));
}

VELL_SSE2 void PatternApplySSE2(const uint8_t s[64], uint8_t lo, uint8_t hi, uint8_t out[64]) {
  const __m128i l = _mm_set1_epi8(char(lo)), h = _mm_set1_epi8(char(hi));
  for (int i = 0; i < 64; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i to_hi = AbsDiff(v, h), to_lo = AbsDiff(v, l);
    const __m128i take_hi = _mm_cmpeq_epi8(_mm_min_epu8(to_hi, to_lo), to_hi);  // to_hi <= to_lo
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(_mm_and_si128(take_hi, h), _mm_andnot_si128(take_hi, l)));
  }
}

// The sums of the pairs of 32-bit lanes of a and b: a0 + a1, a2 + a3, b0 + b1, b2 + b3.
VELL_SSE2 inline __m128i PairSums(__m128i a, __m128i b) {
  const __m128 x = _mm_castsi128_ps(a), y = _mm_castsi128_ps(b);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Sixteen pixels at a time: each pixel's B, G, R, A as 16-bit values times 100, 516, 263, 0,
// the pairs of products summed.
VELL_SSE2 void RgbLumaSSE2(const uint8_t* pixels, uint32_t n, uint8_t* y) {
  const __m128i weights = _mm_setr_epi16(100, 516, 263, 0, 100, 516, 263, 0);
  const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi32(16);
  uint32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i quads[4];
    for (int q = 0; q < 4; ++q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 4 * (x + 4 * q)));
      const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights);
      const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights);
      quads[q] = _mm_add_epi32(_mm_srai_epi32(PairSums(lo, hi), 10), bias);
    }
    const __m128i words = _mm_packs_epi32(quads[0], quads[1]), words2 = _mm_packs_epi32(quads[2], quads[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(words, words2));
  }
  RgbLumaC(pixels + 4 * x, n - x, y + x);
}

// Four squares at a time: the two rows added as 16-bit values, then each pixel pair, then
// the products with the weights of B, G, R summed in pairs; the quotient rounds towards
// zero by adding 4095 to a negative dividend before the shift.
VELL_SSE2 void RgbChromaSSE2(const uint8_t* row0, const uint8_t* row1, uint32_t w, uint8_t* cr, uint8_t* cb) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i wr = _mm_setr_epi16(-73, -377, 450, 0, -73, -377, 450, 0);
  const __m128i wb = _mm_setr_epi16(450, -298, -152, 0, 450, -298, -152, 0);
  const __m128i round = _mm_set1_epi32(4095), bias = _mm_set1_epi32(128);
  auto divide = [&](__m128i v) {
    return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(v, _mm_and_si128(_mm_srai_epi32(v, 31), round)), 12), bias);
  };
  uint32_t i = 0;
  for (; 2 * i + 8 <= w; i += 4) {
    __m128i sums[2];  // squares 0-1, 2-3: B G R A of each as 16-bit values
    for (int h = 0; h < 2; ++h) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 8 * (i + 2 * h)));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 8 * (i + 2 * h)));
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      // Pixels 0 and 1 (lo) and 2 and 3 (hi): their sums side by side.
      sums[h] = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
    }
    const __m128i r = divide(PairSums(_mm_madd_epi16(sums[0], wr), _mm_madd_epi16(sums[1], wr)));
    const __m128i b = divide(PairSums(_mm_madd_epi16(sums[0], wb), _mm_madd_epi16(sums[1], wb)));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r, b), zero);
    const int32_t rv = _mm_cvtsi128_si32(bytes), bv = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
    std::memcpy(cr + i, &rv, 4);
    std::memcpy(cb + i, &bv, 4);
  }
  RgbChromaC(row0 + 8 * i, row1 + 8 * i, w - 2 * i, cr + i, cb + i);
}

// Two rows of the area at a time, the left and right samples of each square apart as
// 16-bit values.
VELL_SSE2 void ReduceAreaSSE2(const uint8_t* src, ptrdiff_t pitch, uint8_t s8[64]) {
  const __m128i even = _mm_set1_epi16(0xFF);
  for (int j = 0; j < 8; j += 2) {
    __m128i rows[2];
    for (int h = 0; h < 2; ++h) {
      const uint8_t* p = src + (2 * (j + h)) * pitch;
      const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pitch));
      const __m128i tl = _mm_and_si128(top, even), tr = _mm_srli_epi16(top, 8);
      const __m128i bl = _mm_and_si128(bottom, even), br = _mm_srli_epi16(bottom, 8);
      const __m128i lo = _mm_max_epi16(_mm_min_epi16(tl, br), _mm_min_epi16(tr, bl));
      const __m128i hi = _mm_min_epi16(_mm_max_epi16(tl, br), _mm_max_epi16(tr, bl));
      rows[h] = _mm_srli_epi16(_mm_add_epi16(lo, hi), 1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s8 + 8 * j), _mm_packus_epi16(rows[0], rows[1]));
  }
}

// Sorting by rank: each key's place is the number of keys below it, counted for a vector
// of keys at a time against every key in turn, without a branch on the keys. The lanes
// past n hold the largest value and are not placed.
VELL_SSE2 void SortKeysSSE2(const uint32_t* keys, int n, uint32_t* out) {
  alignas(16) int32_t k[64], rank[64];
  const int vectors = (n + 3) / 4;
  for (int i = 0; i < 4 * vectors; ++i) k[i] = i < n ? int32_t(keys[i]) : INT32_MAX;
  __m128i kv[16], rv[16];
  for (int v = 0; v < vectors; ++v) {
    kv[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(k + 4 * v));
    rv[v] = _mm_setzero_si128();
  }
  for (int j = 0; j < n; ++j) {
    const __m128i key = _mm_set1_epi32(k[j]);
    for (int v = 0; v < vectors; ++v) rv[v] = _mm_sub_epi32(rv[v], _mm_cmpgt_epi32(kv[v], key));
  }
  for (int v = 0; v < vectors; ++v) _mm_store_si128(reinterpret_cast<__m128i*>(rank + 4 * v), rv[v]);
  for (int i = 0; i < n; ++i) out[rank[i]] = keys[i];
}

// ---------------------------------------------------------------------------------------
// AVX2.

#define VELL_AVX2 __attribute__((target("avx2")))

// Eight offsets a lane: the low lane holds reference bytes i..i+15 and the high lane
// i+8..i+23; the first multiple-SAD pass compares source bytes 0-3, the second bytes 4-7
// against the reference four bytes further on.
VELL_AVX2 uint32_t MotionRowAVX2(const uint8_t* src, ptrdiff_t src_pitch, const uint8_t* ref, ptrdiff_t ref_pitch,
                                 int n, uint16_t sads[32]) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r) {
    int64_t row;
    std::memcpy(&row, src + r * src_pitch, 8);
    const __m256i s = _mm256_set1_epi64x(row);
    const uint8_t* rr = ref + r * ref_pitch;
    const __m256i a = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rr))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(rr + 8)), 1);
    const __m256i b = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rr + 16))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(rr + 24)), 1);
    acc0 = _mm256_add_epi16(acc0, _mm256_add_epi16(_mm256_mpsadbw_epu8(a, s, 0x00), _mm256_mpsadbw_epu8(a, s, 0x2D)));
    acc1 = _mm256_add_epi16(acc1, _mm256_add_epi16(_mm256_mpsadbw_epu8(b, s, 0x00), _mm256_mpsadbw_epu8(b, s, 0x2D)));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sads), acc0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sads + 16), acc1);
  // Offsets from n on count as the largest value, then the minimum of the 32 lanes.
  const __m256i index = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i count = _mm256_set1_epi16(int16_t(n));
  const __m256i out0 = _mm256_cmpgt_epi16(count, index);
  const __m256i out1 = _mm256_cmpgt_epi16(count, _mm256_add_epi16(index, _mm256_set1_epi16(16)));
  const __m256i m = _mm256_min_epu16(_mm256_or_si256(acc0, _mm256_andnot_si256(out0, _mm256_set1_epi8(-1))),
                                     _mm256_or_si256(acc1, _mm256_andnot_si256(out1, _mm256_set1_epi8(-1))));
  const __m128i m128 = _mm_min_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  return uint32_t(_mm_cvtsi128_si32(_mm_minpos_epu16(m128)) & 0xFFFF);
}


// (v x c) >> 11 without 64-bit products: v = 2048 h + l with 0 <= l < 2048, so the result
// is h x c + (l x c) >> 11 exactly, and both products fit 32 bits for the transform's range.
VELL_AVX2 inline __m256i MulC(int32_t c, __m256i v) {
  const __m256i k = _mm256_set1_epi32(c);
  const __m256i hi = _mm256_mullo_epi32(_mm256_srai_epi32(v, 11), k);
  const __m256i lo = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_and_si256(v, _mm256_set1_epi32(2047)), k), 11);
  return _mm256_add_epi32(hi, lo);
}

VELL_AVX2 inline void Fdct8AVX2(const __m256i* x, __m256i* X) {
  const __m256i a = _mm256_add_epi32(x[0], x[7]), b = _mm256_add_epi32(x[1], x[6]);
  const __m256i c = _mm256_add_epi32(x[2], x[5]), d = _mm256_add_epi32(x[3], x[4]);
  const __m256i ab = _mm256_add_epi32(a, b), cd = _mm256_add_epi32(c, d);
  const __m256i ad = _mm256_add_epi32(a, d), bc = _mm256_add_epi32(b, c);
  const __m256i amd = _mm256_sub_epi32(a, d);
  const __m256i t = MulC(1448, _mm256_sub_epi32(ab, cd));
  X[0] = _mm256_add_epi32(ab, cd);
  X[4] = _mm256_sub_epi32(ad, bc);
  X[2] = _mm256_add_epi32(amd, t);
  X[6] = _mm256_sub_epi32(amd, t);
  const __m256i m = _mm256_sub_epi32(x[0], x[7]), o = _mm256_sub_epi32(x[1], x[6]);
  const __m256i d25 = _mm256_sub_epi32(x[2], x[5]);
  const __m256i l = _mm256_add_epi32(d25, _mm256_sub_epi32(x[3], x[4]));
  const __m256i r = MulC(1448, _mm256_add_epi32(d25, o));
  const __m256i u = MulC(784, _mm256_sub_epi32(_mm256_sub_epi32(l, m), o));
  const __m256i l2 = _mm256_add_epi32(u, MulC(1108, l));
  const __m256i u2 = _mm256_add_epi32(u, MulC(2676, _mm256_add_epi32(m, o)));
  const __m256i mr = _mm256_add_epi32(m, r);
  X[5] = _mm256_sub_epi32(_mm256_add_epi32(m, l2), r);
  X[3] = _mm256_sub_epi32(_mm256_sub_epi32(m, r), l2);
  X[1] = _mm256_add_epi32(mr, u2);
  X[7] = _mm256_sub_epi32(mr, u2);
}

// Rows first: the rows are transposed so that each register holds one column and the
// lane-wise transform works along the rows; a second transpose brings the columns back.
VELL_AVX2 void ForwardDctAVX2(const int32_t samples[64], int32_t out[64]) {
  __m256i v[8], w[8];
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r)
    v[r] = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + 8 * r)), 8);
  Transpose8x8Epi32(v);
  Fdct8AVX2(v, w);
  Transpose8x8Epi32(w);
  Fdct8AVX2(w, v);
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * r), v[r]);
}

// The eight rows of a quantized block as 32-bit lanes. The products are 64-bit but the
// results fit 32 bits, so a logical shift of the 64-bit sum leaves the right low half.
VELL_AVX2 inline void QuantizeRowsAVX2(const int32_t coef[64], const int32_t mult[64], __m256i rows[8]) {
  const __m256i round = _mm256_set1_epi64x(0x1FFFFFFF);
  const __m256i lo = _mm256_set1_epi32(-32767), hi = _mm256_set1_epi32(32767);
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 8 * r));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult + 8 * r));
    const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(c, m), round), 30);
    const __m256i odd = _mm256_srli_epi64(
        _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(c, 32), _mm256_srli_epi64(m, 32)), round), 30);
    const __m256i v = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    rows[r] = _mm256_min_epi32(_mm256_max_epi32(v, lo), hi);
  }
}

// Stores the rows as 16-bit values; true when an AC value is not 0.
VELL_AVX2 inline bool StoreRowsAVX2(const __m256i rows[8], int16_t out[64]) {
  __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int r = 0; r < 8; r += 2) {
    // packs works per lane: restore the order of the 64-bit groups.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(rows[r], rows[r + 1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * r), packed);
    if (r == 0)  // the DC does not count
      packed = _mm256_and_si256(packed, _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    any = _mm256_or_si256(any, packed);
  }
  return !_mm256_testz_si256(any, any);
}

// Where each quad of the scan finds its 2x2 square's maximum after LengthsAVX2 has
// gathered them as bytes 0-3 (rows 0-1), 4-7 (rows 2-3), 8-11 (rows 4-5), 12-15 (rows 6-7),
// two columns each.
struct QuadOrder {
  alignas(16) uint8_t idx[16];
  QuadOrder() {
    for (int j = 0; j < 16; ++j) {
      int p = kCoefficientScan[4 * j];
      idx[j] = uint8_t(4 * (p / 16) + (p % 8) / 2);
    }
  }
};

// The square values (even bytes 0-6 of each lane of the two halves) in the scan's quad order.
VELL_AVX2 inline __m128i GatherSquaresAVX2(const __m256i v[2], __m256i even, __m128i to_quads) {
  const __m256i a = _mm256_shuffle_epi8(v[0], even), b = _mm256_shuffle_epi8(v[1], even);
  const __m128i squares =
      _mm_or_si128(_mm_or_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)),
                   _mm_slli_si128(_mm_or_si128(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1)), 8));
  return _mm_shuffle_epi8(squares, to_quads);
}

// The lengths of eight rows of 32-bit values (magnitudes below 2^15). A magnitude m >= 1
// converts exactly to a float whose exponent field is 127 + the bit length - 1; 0 gives
// the field 0, which the clamp turns into a length of 0.
VELL_AVX2 inline void LengthsAVX2(const __m256i values[8], CoefficientLengths* out) {
  static const QuadOrder quad_order;
  const __m256i bias = _mm256_set1_epi32(126), zero = _mm256_setzero_si256();
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i one = _mm256_set1_epi8(1);
  __m256i sum = zero, pairs[2], loads[2], top = zero;
#pragma GCC unroll 16
  for (int half = 0; half < 2; ++half) {
    __m256i rows[4];
#pragma GCC unroll 16
    for (int r = 0; r < 4; ++r) {
      const __m256i m = _mm256_abs_epi32(values[4 * half + r]);
      const __m256i e = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(m)), 23);
      rows[r] = _mm256_max_epi32(_mm256_sub_epi32(e, bias), zero);
    }
    // Packing works per lane: the dwords come out as row halves 0a 1a 2a 3a | 0b 1b 2b 3b.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(rows[0], rows[1]), _mm256_packs_epi32(rows[2], rows[3]));
    __m256i ordered = _mm256_permutevar8x32_epi32(bytes, order);
    if (half == 0) ordered = _mm256_and_si256(ordered, _mm256_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                                          -1, -1, -1, -1, -1, -1, -1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out->len + 32 * half), ordered);
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(ordered, zero));
    top = _mm256_max_epu8(top, ordered);
    // Each lane holds two rows: the larger of each column over both, then of each column
    // pair, lands in the even bytes 0-6 of the lane.
    const __m256i columns = _mm256_max_epu8(ordered, _mm256_srli_si256(ordered, 8));
    pairs[half] = _mm256_max_epu8(columns, _mm256_srli_epi16(columns, 8));
    // The same with sums of the lengths plus one for each length of 0.
    const __m256i counted = _mm256_add_epi8(ordered, _mm256_and_si256(_mm256_cmpeq_epi8(ordered, zero), one));
    const __m256i column_sums = _mm256_add_epi8(counted, _mm256_srli_si256(counted, 8));
    loads[half] = _mm256_add_epi8(column_sums, _mm256_srli_epi16(column_sums, 8));
  }
  // Bytes 0, 2, 4, 6 of each of the four lanes, in order, then the scan's quad order.
  const __m256i even = _mm256_setr_epi8(0, 2, 4, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, -1, -1, -1, 0, 2, 4, 6, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i to_quads = _mm_load_si128(reinterpret_cast<const __m128i*>(quad_order.idx));
  const __m128i quad = GatherSquaresAVX2(pairs, even, to_quads), load = GatherSquaresAVX2(loads, even, to_quads);
  const __m128i four_quad = _mm_add_epi8(_mm_add_epi8(quad, quad), _mm_add_epi8(quad, quad));
  const __m128i weight = _mm_andnot_si128(_mm_cmpeq_epi8(quad, _mm_setzero_si128()),
                                          _mm_sub_epi8(_mm_add_epi8(four_quad, _mm_set1_epi8(5)), load));
  _mm_store_si128(reinterpret_cast<__m128i*>(out->quad), quad);
  _mm_store_si128(reinterpret_cast<__m128i*>(out->load), load);
  _mm_store_si128(reinterpret_cast<__m128i*>(out->weight), weight);
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  out->sum = uint32_t(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
  __m128i t = _mm_max_epu8(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
  t = _mm_max_epu8(t, _mm_srli_si128(t, 8));
  t = _mm_max_epu8(t, _mm_srli_si128(t, 4));
  t = _mm_max_epu8(t, _mm_srli_si128(t, 2));
  t = _mm_max_epu8(t, _mm_srli_si128(t, 1));
  out->top = uint32_t(_mm_cvtsi128_si32(t) & 0xFF);
}

VELL_AVX2 bool QuantizeAVX2(const int32_t coef[64], const int32_t mult[64], int16_t out[64]) {
  __m256i rows[8];
  QuantizeRowsAVX2(coef, mult, rows);
  return StoreRowsAVX2(rows, out);
}

VELL_AVX2 void AcLengthsAVX2(const int16_t raster[64], CoefficientLengths* out) {
  __m256i rows[8];
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r)
    rows[r] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raster + 8 * r)));
  LengthsAVX2(rows, out);
}

VELL_AVX2 bool QuantizeLengthsAVX2(const int32_t coef[64], const int32_t mult[64], int16_t out[64],
                                   CoefficientLengths* lengths) {
  __m256i rows[8];
  QuantizeRowsAVX2(coef, mult, rows);
  LengthsAVX2(rows, lengths);
  return StoreRowsAVX2(rows, out);
}

// Byte shuffles of the run patterns: for pattern p, output bytes 16o..16o+15 are the OR of
// four in-register shuffles of the source's 16-byte pieces c = 0..3 (0x80 where the
// position lies in another piece).
struct RunShuffles {
  alignas(16) uint8_t idx[16][4][4][16];
  RunShuffles() {
    for (int p = 0; p < 16; ++p)
      for (int o = 0; o < 4; ++o)
        for (int c = 0; c < 4; ++c)
          for (int j = 0; j < 16; ++j) {
            int pos = kRunPatterns[p][16 * o + j];
            idx[p][o][c][j] = pos / 16 == c ? uint8_t(pos % 16) : 0x80;
          }
  }
};

const RunShuffles& RunShuffleTables() {
  static const RunShuffles tables;
  return tables;
}

// The 64 samples of s along pattern p as four 16-byte pieces.
VELL_AVX2 inline void GatherScanAVX2(const __m128i src[4], int p, __m128i v[4]) {
  const RunShuffles& tables = RunShuffleTables();
#pragma GCC unroll 16
  for (int o = 0; o < 4; ++o) {
    const __m128i* t = reinterpret_cast<const __m128i*>(tables.idx[p][o]);
    v[o] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(src[0], _mm_load_si128(t)), _mm_shuffle_epi8(src[1], _mm_load_si128(t + 1))),
                        _mm_or_si128(_mm_shuffle_epi8(src[2], _mm_load_si128(t + 2)), _mm_shuffle_epi8(src[3], _mm_load_si128(t + 3))));
  }
}

// All 64 starts at once, a 64-byte row (two registers) per order statistic: row j of
// `sorted` holds the j-th smallest of scan[i..i+k] for every start i. Adding the sample
// x = scan[i+k+1] makes the new j-th smallest max(old (j-1)-th, min(old j-th, x)), with
// the ends min(old 0th, x) and max(old k-th, x).
VELL_AVX2 void RunSegmentsAVX2(const uint8_t s[64], int pat, uint8_t scan[80], uint8_t spread[16][64],
                               uint8_t median[16][64]) {
  __m128i src[4], v[4];
#pragma GCC unroll 16
  for (int c = 0; c < 4; ++c) src[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * c));
  GatherScanAVX2(src, pat, v);
#pragma GCC unroll 16
  for (int c = 0; c < 4; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(scan + 16 * c), v[c]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(scan + 64), _mm_setzero_si128());
  __m256i sorted[16][2];
#pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    sorted[0][h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scan + 32 * h));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(spread[0] + 32 * h), _mm256_setzero_si256());
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(median[0] + 32 * h), sorted[0][h]);
  }
  const __m256i one = _mm256_set1_epi8(1);
#pragma GCC unroll 16
  for (int k = 1; k < 16; ++k) {
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scan + k + 32 * h));
      __m256i below = sorted[0][h];  // the old (j-1)-th
      sorted[0][h] = _mm256_min_epu8(below, x);
#pragma GCC unroll 16
      for (int j = 1; j < k; ++j) {
        const __m256i old = sorted[j][h];
        sorted[j][h] = _mm256_max_epu8(below, _mm256_min_epu8(old, x));
        below = old;
      }
      sorted[k][h] = _mm256_max_epu8(below, x);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(spread[k] + 32 * h), _mm256_sub_epi8(sorted[k][h], sorted[0][h]));
      const int l = k + 1;
      __m256i m;
      if (l & 1) {
        m = sorted[l / 2][h];
      } else {  // the mean rounded down: avg rounds up, so take off the odd bit of the sum
        const __m256i a = sorted[l / 2 - 1][h], b = sorted[l / 2][h];
        m = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(median[k] + 32 * h), m);
    }
  }
}

VELL_AVX2 void RunScoresAVX2(const uint8_t s[64], uint32_t scores[16]) {
  __m128i src[4];
#pragma GCC unroll 16
  for (int c = 0; c < 4; ++c) src[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * c));
  const __m128i first = _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  for (int p = 0; p < 16; ++p) {
    __m128i v[4];
    GatherScanAVX2(src, p, v);
    // The sample before each one along the scan (the first sample stands for itself).
    __m128i sum = _mm_setzero_si128();
    uint32_t changes = 0;
#pragma GCC unroll 16
    for (int o = 0; o < 4; ++o) {
      const __m128i prev = o == 0 ? _mm_or_si128(_mm_slli_si128(v[0], 1), _mm_and_si128(v[0], first))
                                  : _mm_alignr_epi8(v[o], v[o - 1], 15);
      sum = _mm_add_epi64(sum, _mm_sad_epu8(v[o], prev));
      changes += uint32_t(__builtin_popcount(~uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v[o], prev))) & 0xFFFFu));
    }
    scores[p] = 1 + uint32_t(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8))) + changes;
  }
}

// ---------------------------------------------------------------------------------------
// Tables.

// The ranks of vectors of eight keys (V of them, held in registers) against every key.
template <int V>
VELL_AVX2 inline void RanksAVX2(const int32_t* k, int n, int32_t* rank) {
  __m256i kv[V], rv[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) {
    kv[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(k + 8 * v));
    rv[v] = _mm256_setzero_si256();
  }
  for (int j = 0; j < n; ++j) {
    const __m256i key = _mm256_set1_epi32(k[j]);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) rv[v] = _mm256_sub_epi32(rv[v], _mm256_cmpgt_epi32(kv[v], key));
  }
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) _mm256_store_si256(reinterpret_cast<__m256i*>(rank + 8 * v), rv[v]);
}

VELL_AVX2 void SortKeysAVX2(const uint32_t* keys, int n, uint32_t* out) {
  alignas(32) int32_t k[64], rank[64];
  const int vectors = (n + 7) / 8;
  for (int i = 0; i < 8 * vectors; ++i) k[i] = i < n ? int32_t(keys[i]) : INT32_MAX;
  switch (vectors) {
    case 1: RanksAVX2<1>(k, n, rank); break;
    case 2: RanksAVX2<2>(k, n, rank); break;
    case 3: RanksAVX2<3>(k, n, rank); break;
    case 4: RanksAVX2<4>(k, n, rank); break;
    case 5: RanksAVX2<5>(k, n, rank); break;
    case 6: RanksAVX2<6>(k, n, rank); break;
    case 7: RanksAVX2<7>(k, n, rank); break;
    default: RanksAVX2<8>(k, n, rank); break;
  }
  for (int i = 0; i < n; ++i) out[rank[i]] = keys[i];
}

const EncoderDsp kPortable = {MotionRowC, Sad64C,           EnlargedSadC, PatternApplyC, ForwardDctC,
                              QuantizeC,  AcLengthsC,       QuantizeLengthsC, RunSegmentsC, RunScoresC,
                              Sse64C,     EnlargedSseC,
                              RgbLumaC,   RgbChromaC,       ReduceAreaC,      SortKeysC};
const EncoderDsp kSse2 = {MotionRowSSE2, Sad64SSE2,        EnlargedSadSSE2,  PatternApplySSE2, ForwardDctC,
                          QuantizeC,     AcLengthsC,       QuantizeLengthsC, RunSegmentsC,     RunScoresC,
                          Sse64SSE2,     EnlargedSseSSE2,
                          RgbLumaSSE2,   RgbChromaSSE2,    ReduceAreaSSE2,   SortKeysSSE2};
const EncoderDsp kAvx2 = {MotionRowAVX2, Sad64SSE2,           EnlargedSadSSE2, PatternApplySSE2, ForwardDctAVX2,
                          QuantizeAVX2,  AcLengthsAVX2,       QuantizeLengthsAVX2, RunSegmentsAVX2, RunScoresAVX2,
                          Sse64SSE2,     EnlargedSseSSE2,
                          RgbLumaSSE2,   RgbChromaSSE2,    ReduceAreaSSE2,   SortKeysAVX2};

}  // namespace

const EncoderDsp* EncoderDspAt(int level) {
  switch (level) {
    case 0: return &kPortable;
    case 1: return __builtin_cpu_supports("sse2") ? &kSse2 : nullptr;
    case 2: return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
    default: return nullptr;
  }
}

const EncoderDsp& Dsp() {
  switch (VideoSimdLevel()) {
    case 2: return kAvx2;
    case 1: return kSse2;
    default: return kPortable;
  }
}

}  // namespace vell
