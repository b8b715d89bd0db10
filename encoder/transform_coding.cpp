// Forward transform, quantization and the coefficient and residue syntaxes as written.
#include "encoder/transform_coding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoder/tables.h"
#include "encoder/encoder_dsp.h"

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

// The coefficient work list: entries can be inserted in front of the first entry and
// appended after the last one.
struct WorkList {
  struct Entry {
    int8_t k;
    int8_t mode;      // 0..3, or -1 inert
    uint16_t region;  // largest magnitude in the entry's region (all not yet significant)
  };
  explicit WorkList(const int* mag) : mag(mag) {}
  const int* mag;
  Entry e[256];
  int head = 128, tail = 128;
  Entry Make(int k, int mode) const {
    int end = mode == 0 ? k + 20 : mode == 1 ? k + 16 : mode == 2 ? k + 4 : k + 1;
    int m = 0;
    for (int j = k; j < end; ++j) m = mag[j] > m ? mag[j] : m;
    return {int8_t(k), int8_t(mode), uint16_t(m)};
  }
  void Append(int k, int mode) { e[tail++] = Make(k, mode); }
  void Front(int k, int mode) { e[--head] = Make(k, mode); }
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
  int mag[64];
  int maxmag = 0;
  for (int k = 1; k < 64; ++k) {
    mag[k] = std::abs(int(raster[kCoefficientScan[k]]));
    if (mag[k] > maxmag) maxmag = mag[k];
  }
  int n = BitLength(uint32_t(maxmag));
  bw.Put(uint32_t(n), 4);
  WorkList wl(mag);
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
    auto read_four = [&](int k) {
      for (int j = k; j < k + 4; ++j) {
        if (mag[j] >= th) {
          bw.Put(0, 1);
          write_value(j);
        } else {
          bw.Put(1, 1);
          wl.Front(j, 3);
        }
      }
    };
    for (int i = wl.head; i < wl.tail;) {
      WorkList::Entry& en = wl.e[i];
      if (en.mode < 0) {
        ++i;
        continue;
      }
      bool any = en.region >= th;
      bw.Put(any ? 1 : 0, 1);
      if (!any) {
        ++i;
        continue;
      }
      int k = en.k;
      switch (en.mode) {
        case 0:
          en = wl.Make(k + 4, 1);
          read_four(k);
          break;  // examined again
        case 1:
          en = wl.Make(k, 2);
          wl.Append(k + 4, 2), wl.Append(k + 8, 2), wl.Append(k + 12, 2);
          break;  // examined again
        case 2:
          en.mode = -1;
          read_four(k);
          ++i;
          break;
        default:
          en.mode = -1;
          write_value(k);
          ++i;
          break;
      }
    }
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
  for (int g = 1; g < 16; g += 5) {  // quads g..g+4: scan positions 4 to 23, 24 to 43, 44 to 63
    const int l16 = std::max(std::max(quad[g + 1], quad[g + 2]), std::max(quad[g + 3], quad[g + 4]));
    const int l20 = std::max<int>(quad[g], l16);
    if (!l20) {
      bits += uint32_t(top);
      continue;
    }
    bits += uint32_t((top - l20 + 1) + (4 + 4 * l20 - lengths.load[g]) + (l20 - l16 + (l16 != 0)));
    if (l16) {
      const int quads = quad[g + 1] + quad[g + 2] + quad[g + 3] + quad[g + 4];
      const int weights = lengths.weight[g + 1] + lengths.weight[g + 2] + lengths.weight[g + 3] + lengths.weight[g + 4];
      bits += uint32_t(4 * l16 - quads + weights);
    }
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
  int mag[64];
  int maxmag = 0;
  for (int k = 0; k < 64; ++k) {
    mag[k] = std::abs(int(residual[kCoefficientScan[k]]));
    if (mag[k] > maxmag) maxmag = mag[k];
  }
  if (!maxmag) return;
  int c = BitLength(uint32_t(maxmag)) - 1;
  uint64_t start = bw.bits();
  bw.Put(uint32_t(c), 3);
  int8_t decoded[64];  // by scan index
  std::memset(decoded, 0, sizeof(decoded));
  int nonzero[64];
  int nz = 0;
  uint32_t uses = 0;
  bool stop = false;
  auto use = [&](int k) {
    ++uses;
    if (on_use && !on_use(ctx, bw.bits() - start, kCoefficientScan[k], decoded[k])) stop = true;
    if (max_uses && uses >= max_uses) stop = true;
  };
  WorkList wl(mag);
  wl.Append(4, 0), wl.Append(24, 0), wl.Append(44, 0), wl.Append(0, 2);
  for (int mask = 1 << c; mask >= 1 && !stop; mask >>= 1) {
    int nz_at_start = nz;
    for (int i = 0; i < nz_at_start && !stop; ++i) {
      int k = nonzero[i];
      bool bit = mag[k] & mask;
      bw.Put(bit ? 1 : 0, 1);
      if (bit) {
        decoded[k] = int8_t(uint8_t(decoded[k]) + uint8_t((decoded[k] & 0x80) ? -mask : mask));
        use(k);
      }
    }
    auto new_value = [&](int k) {
      bool neg = residual[kCoefficientScan[k]] < 0;
      bw.Put(neg ? 1 : 0, 1);
      decoded[k] = int8_t(uint8_t(neg ? -mask : mask));
      nonzero[nz++] = k;
      use(k);
    };
    auto read_four = [&](int k) {
      for (int j = k; j < k + 4 && !stop; ++j) {
        if (mag[j] >= mask) {
          bw.Put(0, 1);
          new_value(j);
        } else {
          bw.Put(1, 1);
          wl.Front(j, 3);
        }
      }
    };
    for (int i = wl.head; i < wl.tail && !stop;) {
      WorkList::Entry& en = wl.e[i];
      if (en.mode < 0) {
        ++i;
        continue;
      }
      bool any = en.region >= mask;
      bw.Put(any ? 1 : 0, 1);
      if (!any) {
        ++i;
        continue;
      }
      int k = en.k;
      switch (en.mode) {
        case 0:
          en = wl.Make(k + 4, 1);
          read_four(k);
          break;
        case 1:
          en = wl.Make(k, 2);
          wl.Append(k + 4, 2), wl.Append(k + 8, 2), wl.Append(k + 12, 2);
          break;
        case 2:
          en.mode = -1;
          read_four(k);
          ++i;
          break;
        default:
          en.mode = -1;
          new_value(k);
          ++i;
          break;
      }
    }
  }
}

}  // namespace vell
