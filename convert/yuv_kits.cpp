// Portable span and group routines and the per-format kits.
#include "convert/yuv_kits.h"

#include <cstring>

#include "convert/yuv_cpu.h"

namespace vell {

namespace {

// Chroma contributions for one chroma sample, added to the scaled luma as offsets into the clamp
// or 16-bit channel tables.
struct Terms {
  int r, g, b;
};

// Green mixes both chroma samples, while red uses only v and blue only u; a sample of 128 gives
// all three terms as 0.
inline Terms TermsOf(int u, int v) {
  return {g_yuv.r_from_v[v], g_yuv.g_from_u[u] + g_yuv.g_from_v[v], g_yuv.b_from_u[u]};
}

// Put32 and Put16 write the word in host byte order, whereas Put24 always writes the low byte
// first whatever the host order.
inline void Put32(uint8_t* d, uint32_t v) { std::memcpy(d, &v, 4); }
inline void Put24(uint8_t* d, uint32_t v) {
  d[0] = uint8_t(v);
  d[1] = uint8_t(v >> 8);
  d[2] = uint8_t(v >> 16);
}
inline void Put16(uint8_t* d, uint32_t v) {
  const uint16_t w = uint16_t(v);
  std::memcpy(d, &w, 2);
}

// 32-bit pixels: the word 0xAARRGGBB, or 0xAABBGGRR for the RGB order.
template <bool kRgb, bool kWithAlpha>
struct Fmt32 {
  static constexpr int kBpp = 4;
  static constexpr bool kAlpha = kWithAlpha;
  static constexpr bool kPair = false;
  // The clamp pointer is offset by the scaled luma, so indexing it by a term clamps luma plus term
  // to 0..255; e.g. luma 100 with t.r = -150 reads clamp[-50], which is 0.
  static uint32_t Color(const Arith& ar, int y, const Terms& t, uint32_t a) {
    const int32_t* c = g_yuv.clamp + ar.y[y];
    const uint32_t r = uint32_t(c[t.r]), g = uint32_t(c[t.g]), b = uint32_t(c[t.b]);
    // Alpha is 0 for formats without alpha, because Span passes 0 when there is no alpha row, so
    // the top byte is 0.
    return (kRgb ? (b << 16 | g << 8 | r) : (r << 16 | g << 8 | b)) | a << 24;
  }
  static uint32_t Grey(const Arith& ar, int y, uint32_t a) { return ar.grey32[y] | a << 24; }
  static void Store(uint8_t* d, uint32_t v) { Put32(d, v); }
};

// 24-bit pixels: bytes B, G, R (or R, G, B) from the low three bytes of the word.
template <bool kRgb>
struct Fmt24 {
  static constexpr int kBpp = 3;
  static constexpr bool kAlpha = false;
  static constexpr bool kPair = false;
  // Builds the 32-bit word without alpha; Put24 then drops its top byte.
  static uint32_t Color(const Arith& ar, int y, const Terms& t, uint32_t) {
    return Fmt32<kRgb, false>::Color(ar, y, t, 0);
  }
  static uint32_t Grey(const Arith& ar, int y, uint32_t) { return ar.grey32[y]; }
  static void Store(uint8_t* d, uint32_t v) { Put24(d, v); }
};

// 16-bit pixels through the channel tables of the current code; alpha mode 0 none,
// 1 4:4:4:4 nibble, 2 5:5:5:1 bit.
template <int kAlphaMode>
struct Fmt16 {
  static constexpr int kBpp = 2;
  static constexpr bool kAlpha = kAlphaMode != 0;
  static constexpr bool kPair = false;
  // Mode 1 keeps the top alpha nibble in bits 12-15; mode 2 sets bit 15 only when a is at least
  // 128, e.g. a = 200 gives 200 >> 7 = 1, so 0x8000.
  static uint32_t AlphaBits(uint32_t a) {
    if constexpr (kAlphaMode == 1) return uint32_t(g_yuv.alpha4[a]);
    if constexpr (kAlphaMode == 2) return (a >> 7) << 15;
    return 0;
  }
  // The field tables come from the last 16-bit code built by YUV_init, so the packing follows that
  // code; the index range is the same as the clamp table.
  static uint32_t Color(const Arith& ar, int y, const Terms& t, uint32_t a) {
    const int yt = ar.y[y];
    return uint32_t(g_yuv.r16[yt + t.r] | g_yuv.g16[yt + t.g] | g_yuv.b16[yt + t.b]) | AlphaBits(a);
  }
  static uint32_t Grey(const Arith& ar, int y, uint32_t a) { return ar.grey16[y] | AlphaBits(a); }
  static void Store(uint8_t* d, uint32_t v) { Put16(d, v); }
};

// YUY2 (bytes Y0 U Y1 V) and UYVY (U Y0 V Y1): pixel pairs, no arithmetic.
template <bool kUyvy>
struct FmtPair {
  static constexpr int kBpp = 2;
  static constexpr bool kAlpha = false;
  static constexpr bool kPair = true;
  // y0 goes in the low byte for YUY2, and u does for UYVY; Span stores the word with Put32.
  static uint32_t Word(uint32_t y0, uint32_t y1, uint32_t u, uint32_t v) {
    return kUyvy ? (u | y0 << 8 | v << 16 | y1 << 24) : (y0 | u << 8 | y1 << 16 | v << 24);
  }
};

// Spans of any count and source parity, on one row (kRows 1) or both rows of the pair.
// kXs 2 writes every pixel twice across, kDup also on the row c.dup bytes below.
template <class F, int kXs, bool kDup, bool kGrey, int kRows>
void Span(const RowCtx& c, int sx, int n) {
  // A count of zero or less writes nothing.
  if (n <= 0) return;
  const int step = F::kBpp * kXs;
  for (int row = 0; row < kRows; ++row) {
    const uint8_t* y = row ? c.y1 : c.y0;
    // Offset from the context's first source x, e.g. a 32-bit format at double width with sx 10
    // and sx0 4 starts 6 * 8 = 48 bytes in.
    uint8_t* o = (row ? c.d1 : c.d0) + ptrdiff_t(sx - c.sx0) * step;
    if constexpr (F::kPair) {
      // Each 4-byte word holds two source pixels, so o advances 4 for every 2 pixels.
      if constexpr (kXs == 1) {
        // Whole pairs only; an odd last pixel is left alone.
        for (int i = 0; i + 1 < n; i += 2, o += 4) {
          const int x = sx + i;
          // Grey output uses chroma 128, and otherwise chroma of the first pixel of the pair, x >>
          // 1.
          const uint32_t u = kGrey ? 128 : c.cb[x >> 1], v = kGrey ? 128 : c.cr[x >> 1];
          const uint32_t w = F::Word(y[x], y[x + 1], u, v);
          Put32(o, w);
          if constexpr (kDup) Put32(o + c.dup, w);
        }
      } else {
        // At double width each source pixel fills a whole word with its luma twice, which is two
        // output pixels.
        for (int i = 0; i < n; ++i, o += 4) {
          const int x = sx + i;
          const uint32_t u = kGrey ? 128 : c.cb[x >> 1], v = kGrey ? 128 : c.cr[x >> 1];
          const uint32_t w = F::Word(y[x], y[x], u, v);
          Put32(o, w);
          if constexpr (kDup) Put32(o + c.dup, w);
        }
      }
    } else {
      // Only alpha formats read an alpha row; a null row gives alpha 0 for every pixel.
      const uint8_t* a = F::kAlpha ? (row ? c.a1 : c.a0) : nullptr;
      for (int i = 0; i < n; ++i, o += step) {
        const int x = sx + i;
        const uint32_t av = a ? a[x] : 0;
        uint32_t px;
        if constexpr (kGrey) {
          px = F::Grey(*c.arith, y[x], av);
        } else {
          // Two horizontally adjacent pixels share chroma sample x >> 1.
          px = F::Color(*c.arith, y[x], TermsOf(c.cb[x >> 1], c.cr[x >> 1]), av);
        }
        F::Store(o, px);
        if constexpr (kXs == 2) F::Store(o + F::kBpp, px);
        if constexpr (kDup) {
          F::Store(o + c.dup, px);
          if constexpr (kXs == 2) F::Store(o + c.dup + F::kBpp, px);
        }
      }
    }
  }
}

// Portable group for an even source x: one chroma look-up per 2x2 block.
template <class F, int kXs>
void GroupEven(const RowCtx& c, int sx, int units) {
  if constexpr (F::kPair) {
    // Pair formats have no per-block shortcut and use the two-row span; each unit is 4 pixels,
    // matching log2 2 in MakeKit.
    Span<F, kXs, false, false, 2>(c, sx, units * 4);
  } else {
    const int step = F::kBpp * kXs;
    const Arith& ar = *c.arith;
    uint8_t* o0 = c.d0 + ptrdiff_t(sx - c.sx0) * step;
    uint8_t* o1 = c.d1 + ptrdiff_t(sx - c.sx0) * step;
    const int end = sx + units * 4;
    // Each step converts a 2x2 block. The even sx ensures x and x + 1 share chroma x >> 1, e.g. sx
    // 6 gives pixels 6 and 7 both on chroma 3.
    for (int x = sx; x < end; x += 2, o0 += 2 * step, o1 += 2 * step) {
      const Terms t = TermsOf(c.cb[x >> 1], c.cr[x >> 1]);
      uint32_t a00 = 0, a01 = 0, a10 = 0, a11 = 0;
      // Reads a1 whenever a0 is set, so both alpha rows must be given together.
      if (F::kAlpha && c.a0) {
        a00 = c.a0[x];
        a01 = c.a0[x + 1];
        a10 = c.a1[x];
        a11 = c.a1[x + 1];
      }
      const uint32_t p00 = F::Color(ar, c.y0[x], t, a00), p01 = F::Color(ar, c.y0[x + 1], t, a01);
      const uint32_t p10 = F::Color(ar, c.y1[x], t, a10), p11 = F::Color(ar, c.y1[x + 1], t, a11);
      F::Store(o0, p00);
      F::Store(o1, p10);
      if constexpr (kXs == 2) {
        F::Store(o0 + F::kBpp, p00);
        F::Store(o1 + F::kBpp, p10);
      }
      F::Store(o0 + step, p01);
      F::Store(o1 + step, p11);
      if constexpr (kXs == 2) {
        F::Store(o0 + step + F::kBpp, p01);
        F::Store(o1 + step + F::kBpp, p11);
      }
    }
  }
}

// An odd sx puts the pixels of a 2x2 block on different chroma samples, so each pixel goes through
// the span's own chroma look-up.
template <class F, int kXs>
void GroupOdd(const RowCtx& c, int sx, int units) {
  Span<F, kXs, false, false, 2>(c, sx, units * 4);
}

template <class F, int kXs>
void GroupGrey(const RowCtx& c, int sx, int units) {
  Span<F, kXs, false, true, 2>(c, sx, units * 4);
}

// The one-row and two-row span for one combination of width, height and grey.
template <class F, int kXs, bool kDup, bool kGrey>
constexpr SpanPair Pair() {
  return {&Span<F, kXs, kDup, kGrey, 1>, &Span<F, kXs, kDup, kGrey, 2>};
}

// Every portable group is registered with log2 2, which is 4 pixels per unit. The tuning arrays
// stay zero and the vector slots stay null until YuvRefillVectorGroups runs.
template <class F>
BlitFormat MakeKit() {
  BlitFormat k{};
  k.bytes_per_pixel = F::kBpp;
  k.pair_format = F::kPair;
  k.has_alpha = F::kAlpha;
  k.portable[kEven] = {&GroupEven<F, 1>, 2};
  k.portable[kOdd] = {&GroupOdd<F, 1>, 2};
  k.portable[kGrey] = {&GroupGrey<F, 1>, 2};
  k.portable[kWideEven] = {&GroupEven<F, 2>, 2};
  k.portable[kWideOdd] = {&GroupOdd<F, 2>, 2};
  k.portable[kWideGrey] = {&GroupGrey<F, 2>, 2};
  k.spans[SpanSlot(false, false, false)] = Pair<F, 1, false, false>();
  k.spans[SpanSlot(false, false, true)] = Pair<F, 1, false, true>();
  k.spans[SpanSlot(false, true, false)] = Pair<F, 1, true, false>();
  k.spans[SpanSlot(false, true, true)] = Pair<F, 1, true, true>();
  k.spans[SpanSlot(true, false, false)] = Pair<F, 2, false, false>();
  k.spans[SpanSlot(true, false, true)] = Pair<F, 2, false, true>();
  k.spans[SpanSlot(true, true, false)] = Pair<F, 2, true, false>();
  k.spans[SpanSlot(true, true, true)] = Pair<F, 2, true, true>();
  return k;
}

// The order must match KitId, because Kit indexes this array by the enum value.
BlitFormat g_kits[kKitCount] = {
    MakeKit<Fmt24<false>>(),     MakeKit<Fmt24<true>>(),      MakeKit<Fmt32<false, false>>(),
    MakeKit<Fmt32<true, false>>(), MakeKit<Fmt32<false, true>>(), MakeKit<Fmt32<true, true>>(),
    MakeKit<Fmt16<1>>(),         MakeKit<Fmt16<2>>(),         MakeKit<Fmt16<0>>(),
    MakeKit<FmtPair<false>>(),   MakeKit<FmtPair<true>>(),
};

bool g_vector_filled = false;

}  // namespace

// The table starts zeroed, so with no vector level, or with slots an instruction set leaves unset,
// the vector entries are null. Each call overwrites all six slots of every kit.
void YuvRefillVectorGroups() {
  VectorGroupTable t{};
  switch (YuvVectorLevel()) {
    case kVectorAvx2: VectorGroupsAvx2(t); break;
    case kVectorSsse3: VectorGroupsSsse3(t); break;
    case kVectorSse2: VectorGroupsSse2(t); break;
    case kVectorNone: break;
  }
  for (int k = 0; k < kKitCount; ++k)
    for (int s = 0; s < 6; ++s) g_kits[k].vector[s] = t[k][s];
  g_vector_filled = true;
}

// The first call fills the vector slots. Callers get the shared mutable record.
BlitFormat& Kit(KitId id) {
  if (!g_vector_filled) YuvRefillVectorGroups();
  return g_kits[id];
}

}  // namespace vell
