// Forward transform, quantization and the coefficient and residue syntaxes as written.
#include "encoder/transform_coding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoder/tables.h"
#include "encoder/encoder_dsp.h"
#include "encoder/residue_syntax.h"

namespace vell {

namespace {

// Quantization multipliers 2^35 / d from the decoder's dequantization factors.
// The dequantization factors are above 16, so every multiplier is below 2^31.
struct Multipliers {
  int32_t m[2][16][64];
  Multipliers() {
    for (int q = 0; q < 16; ++q) {
      const int32_t* tabs[2] = {IntraQuantTable(q), InterQuantTable(q)};
      for (int s = 0; s < 2; ++s)
        for (int i = 0; i < 64; ++i) {
          int64_t d = tabs[s][i];
          m[s][q][i] = d > 0 ? int32_t(((int64_t(1) << 35) + d / 2) / d) : 0;
        }
    }
  }
};

}  // namespace

void ForwardDCT(const int32_t samples[64], int32_t out[64]) { Dsp().forward_dct(samples, out); }

const int32_t* QuantMultipliers(int q, bool intra) {
  static const Multipliers tables;
  return tables.m[intra ? 0 : 1][q];
}

bool Quantize(const int32_t coef[64], int q, bool intra, int16_t out[64]) {
  return Dsp().quantize(coef, QuantMultipliers(q, intra), out);
}

void WriteCoefficients(const int16_t raster[64], BitWriter& bw) {
  int mag[64], quad_max[16];
  const int maxmag = ScanMagnitudes(raster, 1, mag, quad_max);
  int n = BitLength(uint32_t(maxmag));
  bw.Put(uint32_t(n), 4);
  WorkList wl(mag, quad_max);
  wl.Append(4, 0), wl.Append(24, 0), wl.Append(44, 0);
  wl.Append(1, 3), wl.Append(2, 3), wl.Append(3, 3);
  for (int b = n - 1; b >= 0; --b) {
    int th = 1 << b;
    auto write_value = [&](int k) {
      int v = raster[kCoefficientScan[k]];
      if (b > 0) {
        bw.Put(uint32_t(mag[k]) & uint32_t(th - 1), b);
        bw.Put(v < 0 ? 1 : 0, 1);
      } else {
        bw.Put(v < 0 ? 1 : 0, 1);
      }
    };
    wl.Pass(th, [&](uint32_t v, int n) { bw.Put(v, n); }, write_value, [] { return false; });
  }
}

// The passes of WriteCoefficients, counted: a value is written whole (its magnitude bits
// below the top one and a sign) in the pass of its top bit, so the values cost the sum of
// their bit lengths. Every other bit is a flag: an entry of the work list sends one flag in
// each pass from the one it joins the list in down to the one in which its region becomes
// significant (or down to pass 0), and each coefficient of a four-group that is read sends
// one more. Single coefficients left over by a read join the list one pass later; the parts
// an entry splits into join in the same pass. A region becomes significant in the pass of
// (its largest bit length - 1). The four-groups of the scan are 2x2 squares of the raster
// block: scan positions 4j to 4j + 3 are raster p, p + 1, p + 8, p + 9.
uint32_t CoefficientBits(const int16_t raster[64]) {
  CoefficientLengths lengths;
  Dsp().ac_lengths(raster, &lengths);
  return CoefficientBits(lengths);
}

uint32_t CoefficientBits(const CoefficientLengths& lengths) {
  const uint8_t* len = lengths.len;
  const uint8_t* quad = lengths.quad;
  uint32_t bits = 4 + lengths.sum;
  const int top = int(lengths.top);
  if (!top) return bits;
  // An entry in the list from pass `from` whose largest bit length is l sends one flag per
  // pass down to pass l - 1, or down to pass 0 when l is 0: from + 1 - l + (l != 0). The
  // first pass is top - 1.
  for (int k = 1; k <= 3; ++k) {
    const int l = len[kCoefficientScan[k]];
    bits += uint32_t(top - l + (l != 0));
  }
  // Four-group j read in pass b: one flag each, and the values not written there (those of
  // a length below b + 1) become single entries from pass b - 1, whose flags come to
  // b + 1 - l each (b for a zero); the written ones add nothing, which the same sum gives:
  // 4 + 4 (b + 1) - load[j]. A split group's quads each add their flags from pass l16 - 1
  // and, when they become significant, their read: l16 - L + weight[j].
  // Both cases are worked out and one is taken, so that the lengths steer no branch.
#pragma GCC unroll 3
  for (int g = 1; g < 16; g += 5) {  // quads g..g+4: scan positions 4 to 23, 24 to 43, 44 to 63
    const int l16 = std::max(std::max(quad[g + 1], quad[g + 2]), std::max(quad[g + 3], quad[g + 4]));
    const int l20 = std::max<int>(quad[g], l16);
    const int quads = quad[g + 1] + quad[g + 2] + quad[g + 3] + quad[g + 4];
    const int weights = lengths.weight[g + 1] + lengths.weight[g + 2] + lengths.weight[g + 3] + lengths.weight[g + 4];
    const int split = (4 * l16 - quads + weights) & -int(l16 != 0);
    const int live = (top - l20 + 1) + (4 + 4 * l20 - lengths.load[g]) + (l20 - l16 + (l16 != 0)) + split;
    bits += uint32_t(l20 ? live : top);
  }
  return bits;
}

uint32_t CoefficientBitsWritten(const int16_t raster[64]) {
  BitWriter counter;
  WriteCoefficients(raster, counter);
  return uint32_t(counter.bits());
}

bool QuantizeCounted(const int32_t coef[64], int q, bool intra, int16_t out[64], uint32_t* bits) {
  CoefficientLengths lengths;
  bool ac = Dsp().quantize_lengths(coef, QuantMultipliers(q, intra), out, &lengths);
  *bits = CoefficientBits(lengths);
  return ac;
}

bool QuantizeWritten(const int32_t coef[64], int q, bool intra, int16_t out[64], uint32_t* bits) {
  bool ac = Quantize(coef, q, intra, out);
  *bits = CoefficientBitsWritten(out);
  return ac;
}

void CodeResidue(const int8_t residual[64], BitWriter& bw, uint32_t max_uses, ResidueUseFn on_use,
                 void* ctx) {
  struct Sink {
    BitWriter& bw;
    uint32_t max_uses;
    ResidueUseFn on_use;
    void* ctx;
    uint32_t uses = 0;
    void Put(uint32_t value, int n) { bw.Put(value, n); }
    uint64_t bits() const { return bw.bits(); }
    bool Use(uint64_t bits, int position, int8_t value) {
      ++uses;
      bool go_on = !on_use || on_use(ctx, bits, position, value);
      return go_on && !(max_uses && uses >= max_uses);
    }
  } sink{bw, max_uses, on_use, ctx};
  CodeResidueWith(residual, sink);
}

}  // namespace vell
