// Integer inverse DCT: portable reference, SSE2 and AVX2 versions, and the dispatch.
#include "decoder/idct.h"
#include "decoder/transpose_avx2.h"

#include <immintrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vell {

namespace {

// All arithmetic is modulo 2^32; products are formed unsigned and reinterpreted, shifts
// are arithmetic (flooring).
inline int32_t Mul(int32_t a, int32_t x) { return int32_t(uint32_t(a) * uint32_t(x)) >> 11; }
inline int32_t Add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t Sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

// The one-dimensional transform of eight inputs.
inline void Transform8(const int32_t* s, int32_t* d) {
  const int32_t a0 = Add(s[0], s[4]), a1 = Sub(s[0], s[4]);
  const int32_t a2 = Add(s[2], s[6]), a3 = Mul(2896, Sub(s[2], s[6]));
  const int32_t a4 = Add(s[5], s[3]), a5 = Sub(s[5], s[3]);
  const int32_t a6 = Add(s[1], s[7]), a7 = Sub(s[1], s[7]);
  const int32_t b0 = Add(a4, a6);
  const int32_t b1 = Mul(3784, Add(a5, a7));
  const int32_t b2 = Add(Sub(Mul(-5352, a5), b0), b1);
  const int32_t b3 = Sub(Mul(2896, Sub(a6, a4)), b2);
  const int32_t b4 = Sub(Add(Mul(2217, a7), b3), b1);
  d[0] = Add(Add(a0, a2), b0);
  d[1] = Add(Sub(Add(a1, a3), a2), b2);
  d[2] = Add(Add(Sub(a1, a3), a2), b3);
  d[3] = Sub(Sub(a0, a2), b4);
  d[4] = Add(Sub(a0, a2), b4);
  d[5] = Sub(Add(Sub(a1, a3), a2), b3);
  d[6] = Sub(Sub(Add(a1, a3), a2), b2);
  d[7] = Sub(Add(a0, a2), b0);
}

}  // namespace

void InverseDCTCoreC(const int16_t* coeffs, const int32_t* quant, uint8_t* out) {
  int32_t cols[64];
  for (int c = 0; c < 8; ++c) {
    int32_t s[8], d[8];
    bool ac = false;
    for (int r = 0; r < 8; ++r) {
      s[r] = int32_t(uint32_t(int32_t(coeffs[r * 8 + c])) * uint32_t(quant[r * 8 + c])) >> 11;
      if (r && coeffs[r * 8 + c]) ac = true;
    }
    if (ac) {
      Transform8(s, d);
    } else {
      for (int r = 0; r < 8; ++r) d[r] = s[0];
    }
    for (int r = 0; r < 8; ++r) cols[r * 8 + c] = d[r];
  }
  for (int r = 0; r < 8; ++r) {
    int32_t d[8];
    Transform8(cols + r * 8, d);
    for (int c = 0; c < 8; ++c) out[r * 8 + c] = uint8_t(Add(d[c], 127) >> 8);
  }
}

// ---------------------------------------------------------------------------------------
// AVX2: one register per row holds the eight columns; the column pass is lane-wise, the
// rows are transposed, transformed lane-wise again and transposed back.

namespace {

#define VELL_AVX2 __attribute__((target("avx2")))

struct V8 {
  __m256i v[8];
};

VELL_AVX2 inline __m256i MulK(__m256i x, int32_t k) {
  return _mm256_srai_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(k)), 11);
}

VELL_AVX2 inline void TransformAVX2(const __m256i* s, __m256i* d) {
  const __m256i a0 = _mm256_add_epi32(s[0], s[4]), a1 = _mm256_sub_epi32(s[0], s[4]);
  const __m256i a2 = _mm256_add_epi32(s[2], s[6]), a3 = MulK(_mm256_sub_epi32(s[2], s[6]), 2896);
  const __m256i a4 = _mm256_add_epi32(s[5], s[3]), a5 = _mm256_sub_epi32(s[5], s[3]);
  const __m256i a6 = _mm256_add_epi32(s[1], s[7]), a7 = _mm256_sub_epi32(s[1], s[7]);
  const __m256i b0 = _mm256_add_epi32(a4, a6);
  const __m256i b1 = MulK(_mm256_add_epi32(a5, a7), 3784);
  const __m256i b2 = _mm256_add_epi32(_mm256_sub_epi32(MulK(a5, -5352), b0), b1);
  const __m256i b3 = _mm256_sub_epi32(MulK(_mm256_sub_epi32(a6, a4), 2896), b2);
  const __m256i b4 = _mm256_sub_epi32(_mm256_add_epi32(MulK(a7, 2217), b3), b1);
  const __m256i p02 = _mm256_add_epi32(a0, a2), m02 = _mm256_sub_epi32(a0, a2);
  const __m256i e = _mm256_sub_epi32(_mm256_add_epi32(a1, a3), a2);  // a1 + a3 - a2
  const __m256i f = _mm256_add_epi32(_mm256_sub_epi32(a1, a3), a2);  // a1 - a3 + a2
  d[0] = _mm256_add_epi32(p02, b0);
  d[1] = _mm256_add_epi32(e, b2);
  d[2] = _mm256_add_epi32(f, b3);
  d[3] = _mm256_sub_epi32(m02, b4);
  d[4] = _mm256_add_epi32(m02, b4);
  d[5] = _mm256_sub_epi32(f, b3);
  d[6] = _mm256_sub_epi32(e, b2);
  d[7] = _mm256_sub_epi32(p02, b0);
}


// The column shortcut (all AC rows zero gives s0 everywhere) equals the full transform on
// such input, so the vector code always transforms.
VELL_AVX2 void InverseDCTCoreAVX2Impl(const int16_t* coeffs, const int32_t* quant, uint8_t* out) {
  __m256i s[8], d[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    const __m256i c = _mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeffs + r * 8)));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quant + r * 8));
    s[r] = _mm256_srai_epi32(_mm256_mullo_epi32(c, q), 11);
  }
  TransformAVX2(s, d);
  Transpose8x8Epi32(d);
  TransformAVX2(d, s);
  const __m256i bias = _mm256_set1_epi32(127), mask = _mm256_set1_epi32(0xFF);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k)
    s[k] = _mm256_and_si256(_mm256_srai_epi32(_mm256_add_epi32(s[k], bias), 8), mask);
  Transpose8x8Epi32(s);
#pragma GCC unroll 4
  for (int r = 0; r < 8; r += 2) {
    // Pack rows r and r+1 (each eight 32-bit lanes holding bytes) to 16 bytes.
    const __m256i w = _mm256_packus_epi32(s[r], s[r + 1]);  // lanes: r0-3 r1-3 | r4-7 r5-7
    const __m256i b = _mm256_packus_epi16(w, w);
    // b low 128: r[0..3] r1[0..3] r[0..3] r1[0..3]; high 128: r[4..7] r1[4..7] ...
    const __m128i lo = _mm256_castsi256_si128(b), hi = _mm256_extracti128_si256(b, 1);
    const __m128i rows = _mm_unpacklo_epi32(lo, hi);  // r0-3 r4-7 r1_0-3 r1_4-7
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * 8), rows);
  }
}

// ---------------------------------------------------------------------------------------
// SSE2: each row is two registers of four columns.

inline __m128i Mullo32(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

inline __m128i MulK4(__m128i x, int32_t k) {
  return _mm_srai_epi32(Mullo32(x, _mm_set1_epi32(k)), 11);
}

inline void TransformSSE2(const __m128i* s, __m128i* d) {
  const __m128i a0 = _mm_add_epi32(s[0], s[4]), a1 = _mm_sub_epi32(s[0], s[4]);
  const __m128i a2 = _mm_add_epi32(s[2], s[6]), a3 = MulK4(_mm_sub_epi32(s[2], s[6]), 2896);
  const __m128i a4 = _mm_add_epi32(s[5], s[3]), a5 = _mm_sub_epi32(s[5], s[3]);
  const __m128i a6 = _mm_add_epi32(s[1], s[7]), a7 = _mm_sub_epi32(s[1], s[7]);
  const __m128i b0 = _mm_add_epi32(a4, a6);
  const __m128i b1 = MulK4(_mm_add_epi32(a5, a7), 3784);
  const __m128i b2 = _mm_add_epi32(_mm_sub_epi32(MulK4(a5, -5352), b0), b1);
  const __m128i b3 = _mm_sub_epi32(MulK4(_mm_sub_epi32(a6, a4), 2896), b2);
  const __m128i b4 = _mm_sub_epi32(_mm_add_epi32(MulK4(a7, 2217), b3), b1);
  const __m128i p02 = _mm_add_epi32(a0, a2), m02 = _mm_sub_epi32(a0, a2);
  const __m128i e = _mm_sub_epi32(_mm_add_epi32(a1, a3), a2);
  const __m128i f = _mm_add_epi32(_mm_sub_epi32(a1, a3), a2);
  d[0] = _mm_add_epi32(p02, b0);
  d[1] = _mm_add_epi32(e, b2);
  d[2] = _mm_add_epi32(f, b3);
  d[3] = _mm_sub_epi32(m02, b4);
  d[4] = _mm_add_epi32(m02, b4);
  d[5] = _mm_sub_epi32(f, b3);
  d[6] = _mm_sub_epi32(e, b2);
  d[7] = _mm_sub_epi32(p02, b0);
}

inline void Transpose4x4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
  const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}

// lo[r] holds columns 0-3 of row r, hi[r] columns 4-7. After the call lo[k] holds rows
// 0-3 of column k and hi[k] rows 4-7.
inline void Transpose8x8SSE2(__m128i* lo, __m128i* hi) {
  __m128i a[8], b[8];
  for (int i = 0; i < 8; ++i) a[i] = lo[i], b[i] = hi[i];
  Transpose4x4(a[0], a[1], a[2], a[3]);  // rows 0-3 cols 0-3 -> cols 0-3 rows 0-3
  Transpose4x4(b[0], b[1], b[2], b[3]);  // rows 0-3 cols 4-7 -> cols 4-7 rows 0-3
  Transpose4x4(a[4], a[5], a[6], a[7]);  // rows 4-7 cols 0-3 -> cols 0-3 rows 4-7
  Transpose4x4(b[4], b[5], b[6], b[7]);  // rows 4-7 cols 4-7 -> cols 4-7 rows 4-7
  for (int k = 0; k < 4; ++k) {
    lo[k] = a[k];
    hi[k] = a[4 + k];
    lo[4 + k] = b[k];
    hi[4 + k] = b[4 + k];
  }
}

void InverseDCTCoreSSE2Impl(const int16_t* coeffs, const int32_t* quant, uint8_t* out) {
  __m128i slo[8], shi[8], dlo[8], dhi[8];
  for (int r = 0; r < 8; ++r) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeffs + r * 8));
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i clo = _mm_unpacklo_epi16(c, sign), chi = _mm_unpackhi_epi16(c, sign);
    const __m128i* q = reinterpret_cast<const __m128i*>(quant + r * 8);
    slo[r] = _mm_srai_epi32(Mullo32(clo, _mm_loadu_si128(q)), 11);
    shi[r] = _mm_srai_epi32(Mullo32(chi, _mm_loadu_si128(q + 1)), 11);
  }
  TransformSSE2(slo, dlo);
  TransformSSE2(shi, dhi);
  Transpose8x8SSE2(dlo, dhi);  // dlo[k]/dhi[k]: column k, rows 0-3 / 4-7
  TransformSSE2(dlo, slo);     // slo[k]: output k of rows 0-3
  TransformSSE2(dhi, shi);     // shi[k]: output k of rows 4-7
  const __m128i bias = _mm_set1_epi32(127), mask = _mm_set1_epi32(0xFF);
  for (int k = 0; k < 8; ++k) {
    slo[k] = _mm_and_si128(_mm_srai_epi32(_mm_add_epi32(slo[k], bias), 8), mask);
    shi[k] = _mm_and_si128(_mm_srai_epi32(_mm_add_epi32(shi[k], bias), 8), mask);
  }
  // slo[k] lane r = row r, column k. Transpose back: after this slo[r] is row r cols 0-3.
  Transpose8x8SSE2(slo, shi);
  // Now slo[k]/shi[k] are "column k" of the transposed matrix, i.e. row k: cols 0-3 / 4-7.
  for (int r = 0; r < 8; ++r) {
    const __m128i w = _mm_packs_epi32(slo[r], shi[r]);  // values 0..255 fit
    const __m128i b = _mm_packus_epi16(w, w);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * 8), b);
  }
}

bool CpuHasSSE2() { return __builtin_cpu_supports("sse2"); }
bool CpuHasAVX2() { return __builtin_cpu_supports("avx2"); }

int MaxLevel() { return CpuHasAVX2() ? 2 : CpuHasSSE2() ? 1 : 0; }

int InitialLevel() {
  const char* e = std::getenv("VELL_NO_SIMD");
  if (e && *e && std::strcmp(e, "0") != 0) return 0;
  return MaxLevel();
}

std::atomic<int>& Level() {
  static std::atomic<int> level{InitialLevel()};
  return level;
}

}  // namespace

IdctCoreFn InverseDCTCoreSSE2() { return CpuHasSSE2() ? InverseDCTCoreSSE2Impl : nullptr; }
IdctCoreFn InverseDCTCoreAVX2() { return CpuHasAVX2() ? InverseDCTCoreAVX2Impl : nullptr; }

int SetVideoSimdLevel(int level) {
  const int max = MaxLevel();
  if (level < 0) level = 0;
  if (level > max) level = max;
  Level().store(level, std::memory_order_relaxed);
  return level;
}

int VideoSimdLevel() { return Level().load(std::memory_order_relaxed); }

IdctCoreFn InverseDCTCore() {
  switch (VideoSimdLevel()) {
    case 2: return InverseDCTCoreAVX2Impl;
    case 1: return InverseDCTCoreSSE2Impl;
    default: return InverseDCTCoreC;
  }
}

namespace {

// True when only the DC (raster position 0) may be non-zero.
inline bool DcOnly(const int16_t* coeffs) {
  uint64_t w[16];
  std::memcpy(w, coeffs, 128);
  uint64_t acc = w[0] & ~uint64_t(0xFFFF);
  for (int i = 1; i < 16; ++i) acc |= w[i];
  return acc == 0;
}

// With only a DC every result equals ((DC * Q0) >> 11 + 127) >> 8.
inline uint8_t DcValue(const int16_t* coeffs, const int32_t* quant) {
  const int32_t s0 = int32_t(uint32_t(int32_t(coeffs[0])) * uint32_t(quant[0])) >> 11;
  return uint8_t(Add(s0, 127) >> 8);
}

inline void Compute(IdctCoreFn core, const int16_t* coeffs, const int32_t* quant, uint8_t* out) {
  if (DcOnly(coeffs)) {
    std::memset(out, DcValue(coeffs, quant), 64);
  } else {
    core(coeffs, quant, out);
  }
}

}  // namespace

void InverseDCTBytes(IdctCoreFn core, const int16_t* coeffs, const int32_t* quant, uint8_t* out) {
  Compute(core, coeffs, quant, out);
}

void InverseDCTPutWith(IdctCoreFn core, const int16_t* coeffs, const int32_t* quant, uint8_t* dst,
                       ptrdiff_t pitch) {
  uint8_t out[64];
  Compute(core, coeffs, quant, out);
  for (int r = 0; r < 8; ++r) std::memcpy(dst + r * pitch, out + r * 8, 8);
}

void InverseDCTPut(const int16_t* coeffs, const int32_t* quant, uint8_t* dst, ptrdiff_t pitch) {
  InverseDCTPutWith(InverseDCTCore(), coeffs, quant, dst, pitch);
}

void InverseDCTAdd(const int16_t* coeffs, const int32_t* quant, const uint8_t* pred,
                   ptrdiff_t pred_pitch, uint8_t* dst, ptrdiff_t pitch) {
  uint8_t out[64];
  Compute(InverseDCTCore(), coeffs, quant, out);
  for (int r = 0; r < 8; ++r) {
    // Bytewise addition modulo 256 on 64-bit words: add the low 7 bits of each byte,
    // then put the top bits back with an exclusive or.
    uint64_t a, b;
    std::memcpy(&a, pred + r * pred_pitch, 8);
    std::memcpy(&b, out + r * 8, 8);
    const uint64_t low = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t sum = ((a & low) + (b & low)) ^ ((a ^ b) & ~low);
    std::memcpy(dst + r * pitch, &sum, 8);
  }
}

void InverseDCTScaledPut(const int16_t* coeffs, const int32_t* quant, uint8_t* dst,
                         ptrdiff_t pitch) {
  uint8_t out[64];
  Compute(InverseDCTCore(), coeffs, quant, out);
  for (int r = 0; r < 8; ++r) {
    uint8_t row[16];
    for (int c = 0; c < 8; ++c) row[2 * c] = row[2 * c + 1] = out[r * 8 + c];
    std::memcpy(dst + (2 * r) * pitch, row, 16);
    std::memcpy(dst + (2 * r + 1) * pitch, row, 16);
  }
}

}  // namespace vell
