// Forward transform, quantization and the coefficient and residue syntaxes as written.
#include "encoder/transform_coding.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "decoder/tables.h"

namespace vell {

namespace {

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

// Quantization multipliers 2^35 / d from the decoder's dequantization factors.
int64_t g_mult[2][16][64];
std::once_flag g_mult_once;

void BuildMultipliers() {
  for (int q = 0; q < 16; ++q) {
    const int32_t* tabs[2] = {IntraQuantTable(q), InterQuantTable(q)};
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < 64; ++i) {
        int64_t d = tabs[s][i];
        g_mult[s][q][i] = d > 0 ? ((int64_t(1) << 35) + d / 2) / d : 0;
      }
  }
}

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

void ForwardDCT(const int32_t samples[64], int32_t out[64]) {
  int32_t tmp[64];
  for (int i = 0; i < 64; ++i) tmp[i] = samples[i] * 256;
  for (int r = 0; r < 8; ++r) Fdct1D(tmp + 8 * r, 1, out + 8 * r, 1);
  for (int c = 0; c < 8; ++c) {
    int32_t col[8];
    Fdct1D(out + c, 8, col, 1);
    for (int r = 0; r < 8; ++r) out[8 * r + c] = col[r];
  }
}

bool Quantize(const int32_t coef[64], int q, bool intra, int16_t out[64]) {
  std::call_once(g_mult_once, BuildMultipliers);
  const int64_t* m = g_mult[intra ? 0 : 1][q];
  bool ac = false;
  for (int i = 0; i < 64; ++i) {
    int64_t v = (int64_t(coef[i]) * m[i] + 0x1FFFFFFF) >> 30;
    if (v > 32767) v = 32767;
    if (v < -32767) v = -32767;
    out[i] = int16_t(v);
    if (i && v) ac = true;
  }
  return ac;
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
  int8_t raster_out[64];
  std::memset(decoded, 0, sizeof(decoded));
  int nonzero[64];
  int nz = 0;
  uint32_t uses = 0;
  bool stop = false;
  auto use = [&]() {
    ++uses;
    if (on_use) {
      for (int k = 0; k < 64; ++k) raster_out[kCoefficientScan[k]] = decoded[k];
      if (!on_use(ctx, bw.bits() - start, raster_out)) stop = true;
    }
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
        use();
      }
    }
    auto new_value = [&](int k) {
      bool neg = residual[kCoefficientScan[k]] < 0;
      bw.Put(neg ? 1 : 0, 1);
      decoded[k] = int8_t(uint8_t(neg ? -mask : mask));
      nonzero[nz++] = k;
      use();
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
