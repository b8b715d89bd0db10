// The work list shared by the coefficient and residue syntaxes, and the residue syntax as a
// template over where its bits and uses go (a writer with its cut, or the analysis that
// prices every cut).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "decoder/tables.h"
#include "encoder/bitwriter.h"

namespace vell {

// The coefficient work list: entries can be inserted in front of the first entry and
// appended after the last one. Entry modes: 0 twenty coefficients (a four-group and the
// sixteen after it), 1 sixteen, 2 four, 3 one; -1 inert. mag holds the magnitudes in scan
// order, quad_max the largest of each four-group.
struct WorkList {
  struct Entry {
    int8_t k;
    int8_t mode;
    uint16_t region;  // largest magnitude in the entry's region (all not yet significant)
  };
  WorkList(const int* mag, const int* quad_max) : mag(mag), quad_max(quad_max) {}
  const int* mag;
  const int* quad_max;
  Entry e[256];
  int head = 128, tail = 128;
  Entry Make(int k, int mode) const {
    int m;
    if (mode == 3) {
      m = mag[k];
    } else {
      const int* q = quad_max + k / 4;
      m = q[0];
      const int n = mode == 0 ? 5 : mode == 1 ? 4 : 1;
      for (int j = 1; j < n; ++j) m = q[j] > m ? q[j] : m;
    }
    return {int8_t(k), int8_t(mode), uint16_t(m)};
  }
  void Append(int k, int mode) { e[tail++] = Make(k, mode); }
  void Front(int k, int mode) { e[--head] = Make(k, mode); }

  // The four-group at k read in the pass of threshold th: for each magnitude of th or more
  // a 0 and its value (value(j)), for the others a 1, and they wait in front as singles.
  template <typename Put, typename Value, typename Stop>
  void ReadFour(int k, int th, Put put, Value value, Stop stop) {
    for (int j = k; j < k + 4 && !stop(); ++j) {
      if (mag[j] >= th) {
        put(0, 1);
        value(j);
      } else {
        put(1, 1);
        Front(j, 3);
      }
    }
  }

  // One pass at threshold th over the entries from the one that was first when the pass
  // began (those put in front meanwhile wait for the next pass): each live entry sends
  // whether its region holds a magnitude of th or more, and one that does splits. A twenty
  // has its first four read and goes on as the sixteen after them, a sixteen goes on as
  // the first of its four fours (the others appended), and both are examined again; a four
  // is read and a single's value sent, and either goes inert. stop() ends the pass.
  template <typename Put, typename Value, typename Stop>
  void Pass(int th, Put put, Value value, Stop stop) {
    for (int i = head; i < tail && !stop();) {
      Entry& en = e[i];
      if (en.mode < 0) {
        ++i;
        continue;
      }
      const bool any = en.region >= th;
      put(any ? 1 : 0, 1);
      if (!any) {
        ++i;
        continue;
      }
      const int k = en.k;
      switch (en.mode) {
        case 0:
          en = Make(k + 4, 1);
          ReadFour(k, th, put, value, stop);
          break;
        case 1:
          en = Make(k, 2);
          Append(k + 4, 2), Append(k + 8, 2), Append(k + 12, 2);
          break;
        case 2:
          en.mode = -1;
          ReadFour(k, th, put, value, stop);
          ++i;
          break;
        default:
          en.mode = -1;
          value(k);
          ++i;
          break;
      }
    }
  }
};

// Magnitudes of a raster-order block in scan order (from scan position `from`), their
// four-group maxima, and the largest.
template <typename T>
int ScanMagnitudes(const T* raster, int from, int mag[64], int quad_max[16]) {
  for (int k = 0; k < 64; ++k) mag[k] = std::abs(int(raster[kCoefficientScan[k]]));
  for (int k = 0; k < from; ++k) mag[k] = 0;
  int top = 0;
  for (int j = 0; j < 16; ++j) {
    const int* m = mag + 4 * j;
    const int q = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    quad_max[j] = q;
    top = std::max(top, q);
  }
  return top;
}

// Residue syntax: the 64 residual values (signed 8-bit, raster order) coded exactly. The
// sink takes the bits (Put(value, count) and bits() so far) and every use, a bit that
// changes a value: Use(bits from the 3-bit level on, raster position, new decoded value)
// returns false to stop there.
template <typename Sink>
void CodeResidueWith(const int8_t residual[64], Sink& sink) {
  int mag[64], quad_max[16];
  const int maxmag = ScanMagnitudes(residual, 0, mag, quad_max);
  if (!maxmag) return;
  const int c = BitLength(uint32_t(maxmag)) - 1;
  const uint64_t start = sink.bits();
  sink.Put(uint32_t(c), 3);
  int8_t decoded[64] = {};  // by scan index
  int nonzero[64];
  int nz = 0;
  bool stop = false;
  auto use = [&](int k) {
    if (!sink.Use(sink.bits() - start, kCoefficientScan[k], decoded[k])) stop = true;
  };
  WorkList wl(mag, quad_max);
  wl.Append(4, 0), wl.Append(24, 0), wl.Append(44, 0), wl.Append(0, 2);
  for (int mask = 1 << c; mask >= 1 && !stop; mask >>= 1) {
    int nz_at_start = nz;
    for (int i = 0; i < nz_at_start && !stop; ++i) {
      int k = nonzero[i];
      bool bit = mag[k] & mask;
      sink.Put(bit ? 1 : 0, 1);
      if (bit) {
        decoded[k] = int8_t(uint8_t(decoded[k]) + uint8_t((decoded[k] & 0x80) ? -mask : mask));
        use(k);
      }
    }
    auto new_value = [&](int k) {
      bool neg = residual[kCoefficientScan[k]] < 0;
      sink.Put(neg ? 1 : 0, 1);
      decoded[k] = int8_t(uint8_t(neg ? -mask : mask));
      nonzero[nz++] = k;
      use(k);
    };
    wl.Pass(mask, [&](uint32_t v, int n) { sink.Put(v, n); }, new_value, [&] { return stop; });
  }
}

}  // namespace vell
