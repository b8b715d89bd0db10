// Vector group routines per instruction set (SSE2, SSSE3, AVX2), chosen at run time.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "convert/yuv_kits.h"

namespace vell {

namespace sse2 {
#define VELL_VT __attribute__((target("sse2")))
#define VELL_PSHUFB 0
#include "convert/yuv_vec128.inc"
#undef VELL_VT
#undef VELL_PSHUFB
}  // namespace sse2

namespace ssse3 {
#define VELL_VT __attribute__((target("ssse3")))
#define VELL_PSHUFB 1
#include "convert/yuv_vec128.inc"
#undef VELL_VT
#undef VELL_PSHUFB
}  // namespace ssse3

namespace avx2 {
#define VELL_VT __attribute__((target("avx2")))
#define VELL_PSHUFB 1
#include "convert/yuv_vec128.inc"

using W = __m256i;

VELL_VT inline W LoadW(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const W*>(p)); }
VELL_VT inline void StoreW(uint8_t* p, W v) { _mm256_storeu_si256(reinterpret_cast<W*>(p), v); }
VELL_VT inline W ApplySignW(W mag, W sign) { return _mm256_sub_epi16(_mm256_xor_si256(mag, sign), sign); }

// Terms of sixteen chroma samples, one per 16-bit lane.
VELL_VT inline void TermsW(W u, W v, W& tr, W& tg, W& tb) {
  const W c128 = _mm256_set1_epi16(128);
  const W du = _mm256_sub_epi16(u, c128), dv = _mm256_sub_epi16(v, c128);
  const W su = _mm256_srai_epi16(du, 15), sv = _mm256_srai_epi16(dv, 15);
  const W au2 = _mm256_slli_epi16(ApplySignW(du, su), 1), av2 = _mm256_slli_epi16(ApplySignW(dv, sv), 1);
  tb = ApplySignW(_mm256_add_epi16(au2, _mm256_mulhi_epu16(au2, _mm256_set1_epi16(565))), su);
  tr = ApplySignW(_mm256_mulhi_epu16(av2, _mm256_set1_epi16(short(52299))), sv);
  const W gu = ApplySignW(_mm256_mulhi_epu16(au2, _mm256_set1_epi16(12837)), su);
  const W gv = ApplySignW(_mm256_mulhi_epu16(av2, _mm256_set1_epi16(26639)), sv);
  tg = _mm256_sub_epi16(_mm256_setzero_si256(), _mm256_add_epi16(gu, gv));
}

VELL_VT inline void Terms16W(const uint8_t* pu, const uint8_t* pv, W& tr, W& tg, W& tb) {
  TermsW(_mm256_cvtepu8_epi16(Load16(pu)), _mm256_cvtepu8_epi16(Load16(pv)), tr, tg, tb);
}

// Stores 32 pixels of 32-bit words from channel bytes in natural order.
template <bool kRgb>
VELL_VT inline void Store32W(uint8_t* d, W b, W g, W r, W a) {
  if (kRgb) std::swap(b, r);
  const W t0 = _mm256_unpacklo_epi8(b, g), t1 = _mm256_unpackhi_epi8(b, g);
  const W t2 = _mm256_unpacklo_epi8(r, a), t3 = _mm256_unpackhi_epi8(r, a);
  const W w0 = _mm256_unpacklo_epi16(t0, t2), w1 = _mm256_unpackhi_epi16(t0, t2);
  const W w2 = _mm256_unpacklo_epi16(t1, t3), w3 = _mm256_unpackhi_epi16(t1, t3);
  StoreW(d, _mm256_permute2x128_si256(w0, w1, 0x20));
  StoreW(d + 32, _mm256_permute2x128_si256(w2, w3, 0x20));
  StoreW(d + 64, _mm256_permute2x128_si256(w0, w1, 0x31));
  StoreW(d + 96, _mm256_permute2x128_si256(w2, w3, 0x31));
}

// One row of 32 pixels: luma at yr, alpha at ar (or null), destination d.
template <bool kRgb, bool kWithAlpha, int kXs, bool kGreyOut>
VELL_VT inline void Row32(const uint8_t* yr, const uint8_t* ar, uint8_t* d, const W tr[2], const W tg[2],
                        const W tb[2]) {
  const W z = _mm256_setzero_si256();
  const W off = _mm256_set1_epi8(16), gain = _mm256_set1_epi16(19077);
  const W ys = _mm256_subs_epu8(LoadW(yr), off);
  const W lo = _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_unpacklo_epi8(ys, z), 2), gain);
  const W hi = _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_unpackhi_epi8(ys, z), 2), gain);
  W b, g, r;
  if (kGreyOut) {
    b = g = r = _mm256_packus_epi16(lo, hi);
  } else {
    b = _mm256_packus_epi16(_mm256_add_epi16(lo, tb[0]), _mm256_add_epi16(hi, tb[1]));
    g = _mm256_packus_epi16(_mm256_add_epi16(lo, tg[0]), _mm256_add_epi16(hi, tg[1]));
    r = _mm256_packus_epi16(_mm256_add_epi16(lo, tr[0]), _mm256_add_epi16(hi, tr[1]));
  }
  const W a = (kWithAlpha && ar) ? LoadW(ar) : z;
  if (kXs == 1) {
    Store32W<kRgb>(d, b, g, r, a);
  } else {
    // Quarters 0, 2 | 1, 3, then each byte doubled lane by lane: natural order.
    const W pb = _mm256_permute4x64_epi64(b, 0xD8), pg = _mm256_permute4x64_epi64(g, 0xD8);
    const W pr = _mm256_permute4x64_epi64(r, 0xD8), pa = _mm256_permute4x64_epi64(a, 0xD8);
    Store32W<kRgb>(d, _mm256_unpacklo_epi8(pb, pb), _mm256_unpacklo_epi8(pg, pg),
                   _mm256_unpacklo_epi8(pr, pr), _mm256_unpacklo_epi8(pa, pa));
    Store32W<kRgb>(d + 128, _mm256_unpackhi_epi8(pb, pb), _mm256_unpackhi_epi8(pg, pg),
                   _mm256_unpackhi_epi8(pr, pr), _mm256_unpackhi_epi8(pa, pa));
  }
}

// 32-bit kits: 32 pixels per step with 256-bit registers, a last odd unit with 128-bit.
// Luma is widened lane by lane, so the low words hold pixels 0-7 | 16-23 and the high
// words 8-15 | 24-31; the terms are spread to the same order, and packing the two back
// gives the pixels in natural order.
template <bool kRgb, bool kWithAlpha, int kXs, bool kGreyOut, bool kOdd>
VELL_VT void VGroup32(const RowCtx& cursor, int sx, int units) {
  const RowCtx c = cursor;  // a local copy: stores through the rows cannot change it
  int u = 0;
  for (; u + 1 < units; u += 2) {
    const int x = sx + 16 * u;
    W tr[2] = {}, tg[2] = {}, tb[2] = {};
    if (!kGreyOut) {
      W ra, ga, ba, rb, gb, bb;
      const int b = x >> 1;
      Terms16W(c.cb + b, c.cr + b, ra, ga, ba);
      if (kOdd) {
        Terms16W(c.cb + b + 1, c.cr + b + 1, rb, gb, bb);
      } else {
        rb = ra; gb = ga; bb = ba;
      }
      tr[0] = _mm256_unpacklo_epi16(ra, rb);
      tr[1] = _mm256_unpackhi_epi16(ra, rb);
      tg[0] = _mm256_unpacklo_epi16(ga, gb);
      tg[1] = _mm256_unpackhi_epi16(ga, gb);
      tb[0] = _mm256_unpacklo_epi16(ba, bb);
      tb[1] = _mm256_unpackhi_epi16(ba, bb);
    }
    const ptrdiff_t out = ptrdiff_t(x - c.sx0) * 4 * kXs;
    // Both rows written out in full: the second row's work overlaps the first's stores.
    Row32<kRgb, kWithAlpha, kXs, kGreyOut>(c.y0 + x, (kWithAlpha && c.a0) ? c.a0 + x : nullptr,
                                           c.d0 + out, tr, tg, tb);
    Row32<kRgb, kWithAlpha, kXs, kGreyOut>(c.y1 + x, (kWithAlpha && c.a1) ? c.a1 + x : nullptr,
                                           c.d1 + out, tr, tg, tb);
  }
  if (u < units) VGroup<P32<kRgb, kWithAlpha>, kXs, kGreyOut, kOdd>(c, sx + 16 * u, 1);
}

template <bool kRgb, bool kWithAlpha>
void Fill32(GroupEntry* e) {
  e[kEven] = {&VGroup32<kRgb, kWithAlpha, 1, false, false>, 4};
  e[kOdd] = {&VGroup32<kRgb, kWithAlpha, 1, false, true>, 4};
  e[kGrey] = {&VGroup32<kRgb, kWithAlpha, 1, true, false>, 4};
  e[kWideEven] = {&VGroup32<kRgb, kWithAlpha, 2, false, false>, 4};
  e[kWideOdd] = {&VGroup32<kRgb, kWithAlpha, 2, false, true>, 4};
  e[kWideGrey] = {&VGroup32<kRgb, kWithAlpha, 2, true, false>, 4};
}

#undef VELL_VT
#undef VELL_PSHUFB
}  // namespace avx2

void VectorGroupsSse2(VectorGroupTable& t) { sse2::Fill128(t); }
void VectorGroupsSsse3(VectorGroupTable& t) { ssse3::Fill128(t); }
void VectorGroupsAvx2(VectorGroupTable& t) {
  avx2::Fill128(t);
  avx2::Fill32<false, false>(t[kKit32]);
  avx2::Fill32<true, false>(t[kKit32R]);
  avx2::Fill32<false, true>(t[kKit32A]);
  avx2::Fill32<true, true>(t[kKit32RA]);
}

}  // namespace vell
