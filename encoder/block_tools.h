// Small block routines shared by the analysis and the plane coder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vell {

inline void LoadBlock(const uint8_t* plane, uint32_t pitch, uint32_t x, uint32_t y, uint8_t out[64]) {
  for (int r = 0; r < 8; ++r) std::memcpy(out + 8 * r, plane + size_t(y + r) * pitch + x, 8);
}
inline void StoreBlock(const uint8_t in[64], uint8_t* plane, uint32_t pitch, uint32_t x, uint32_t y) {
  for (int r = 0; r < 8; ++r) std::memcpy(plane + size_t(y + r) * pitch + x, in + 8 * r, 8);
}
// Sums of absolute differences: the portable references, and the forms the encoder uses
// (SSE2, part of every x86-64 processor, where the compiler targets it).
inline uint32_t Sad8Ref(const uint8_t* a, const uint8_t* b) {
  uint32_t s = 0;
  for (int i = 0; i < 8; ++i) s += uint32_t(std::abs(int(a[i]) - int(b[i])));
  return s;
}
inline uint32_t Sad64Ref(const uint8_t* a, const uint8_t* b) {
  uint32_t s = 0;
  for (int i = 0; i < 64; ++i) s += uint32_t(std::abs(int(a[i]) - int(b[i])));
  return s;
}
#if defined(__SSE2__)
inline uint32_t Sad8(const uint8_t* a, const uint8_t* b) {
  __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  return uint32_t(_mm_cvtsi128_si32(_mm_sad_epu8(x, y)));
}
inline uint32_t Sad64(const uint8_t* a, const uint8_t* b) {
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(x, y));
  }
  return uint32_t(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}
#else
inline uint32_t Sad8(const uint8_t* a, const uint8_t* b) { return Sad8Ref(a, b); }
inline uint32_t Sad64(const uint8_t* a, const uint8_t* b) { return Sad64Ref(a, b); }
#endif

// Two colours of a pattern block from the sorted samples.
void PatternColours(const uint8_t sorted[64], uint8_t* lo, uint8_t* hi);
// Every sample takes the nearer colour (the high one on ties).
void PatternApply(const uint8_t s[64], uint8_t lo, uint8_t hi, uint8_t out[64]);

// Run scan pattern with the smallest variation along its scan.
int BestRunPattern(const uint8_t s[64]);
// Segment values (in scan order) of the block's samples along pattern pat with tolerance t;
// returns the next tolerance to try (256 when there is none).
uint32_t RunSegments(const uint8_t s[64], int pat, uint32_t t, uint8_t vals[64]);

// One stretch of a run block: len samples from start, repeat (one colour) or not.
struct RunStretch {
  uint8_t start;
  uint8_t len;
  bool repeat;
};
// Splits the scanned values into stretches; *tail is set when position 63 is left over as
// the block's final single colour. Returns the stretch count.
int RunStretches(const uint8_t vals[64], RunStretch out[64], bool* tail);
// Rate of a run block with these scanned values.
int32_t RunRate(const uint8_t vals[64], int32_t k2, int32_t k7);
// Block of the scanned values placed along pattern pat.
void RunFill(const uint8_t vals[64], int pat, uint8_t out[64]);

}  // namespace vell
