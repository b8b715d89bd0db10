// Coefficient and residue syntaxes.
#include "decoder/coefficients.h"

#include <cstring>

namespace vell {

namespace {

// The work list: entries (scan index, mode); (0, 0) is inert. Entries are inserted in
// front of the first and appended after the last. For any input at most 60 entries are
// inserted and 9 appended, so the room below is never exhausted; the checks stay as a
// guard.
struct WorkList {
  static constexpr int kFront = 64;
  static constexpr int kSize = 96;
  uint8_t k[kSize];
  uint8_t mode[kSize];
  int head = kFront, tail = kFront;
  bool ok = true;

  void Append(int index, int m) {
    if (tail >= kSize) {
      ok = false;
      return;
    }
    k[tail] = uint8_t(index), mode[tail] = uint8_t(m), ++tail;
  }
  void Insert(int index, int m) {
    if (head <= 0) {
      ok = false;
      return;
    }
    --head, k[head] = uint8_t(index), mode[head] = uint8_t(m);
  }
};

// One pass over the list. value(index) reads the value of a coefficient and returns false
// when the syntax must stop at once.
template <typename ValueFn>
bool WalkList(BitReader& br, WorkList& list, ValueFn&& value) {
  // Reads four coefficients: 1 defers a coefficient to a mode-3 entry in front, 0 reads it.
  auto four = [&](int base) {
    for (int idx = base; idx < base + 4; ++idx) {
      if (idx > 63) {
        list.ok = false;
        return true;
      }
      if (br.Bit()) {
        list.Insert(idx, 3);
      } else if (!value(idx)) {
        return false;
      }
    }
    return true;
  };
  for (int i = list.head; i < list.tail;) {
    const int k = list.k[i], m = list.mode[i];
    if ((k == 0 && m == 0) || !br.Bit()) {
      ++i;
      continue;
    }
    switch (m) {
      case 0:
        list.k[i] = uint8_t(k + 4), list.mode[i] = 1;
        if (!four(k)) return false;
        break;  // examine the same entry again
      case 1:
        list.mode[i] = 2;
        list.Append(k + 4, 2);
        list.Append(k + 8, 2);
        list.Append(k + 12, 2);
        break;  // examine the same entry again
      case 2:
        list.k[i] = 0, list.mode[i] = 0;
        if (!four(k)) return false;
        ++i;
        break;
      default:
        list.k[i] = 0, list.mode[i] = 0;
        if (!value(k)) return false;
        ++i;
        break;
    }
  }
  return true;
}

}  // namespace

// The reader is copied into a local for the whole syntax so that its state stays in
// registers (the byte-sized list entries could otherwise alias it).
__attribute__((flatten)) bool ReadCoefficients(BitReader& stream, int16_t dc, int16_t* coeffs) {
  BitReader br = stream;
  std::memset(coeffs, 0, 64 * sizeof(int16_t));
  coeffs[0] = dc;
  WorkList list;
  list.Append(4, 0), list.Append(24, 0), list.Append(44, 0);
  list.Append(1, 3), list.Append(2, 3), list.Append(3, 3);
  const int n = int(br.Read(4));
  for (int bits = n - 1; bits >= 0; --bits) {
    WalkList(br, list, [&](int idx) {
      int v;
      if (bits == 0) {
        v = br.Bit() ? -1 : 1;
      } else {
        v = (1 << bits) | int(br.Read(bits));
        if (br.Bit()) v = -v;
      }
      coeffs[kCoefficientScan[idx]] = int16_t(v);
      return true;
    });
  }
  stream = br;
  return list.ok;
}

namespace {

bool ResidueSyntax(BitReader& br, uint32_t n, uint8_t* residue) {
  std::memset(residue, 0, 64);
  uint8_t nonzero[64];
  int nonzero_count = 0;
  uint32_t uses = 0;
  const uint32_t limit = n + 1;
  WorkList list;
  list.Append(4, 0), list.Append(24, 0), list.Append(44, 0), list.Append(0, 2);
  const int c = int(br.Read(3));
  for (int mask = 1 << c; mask >= 1; mask >>= 1) {
    const int known = nonzero_count;
    for (int j = 0; j < known; ++j) {
      if (!br.Bit()) continue;
      uint8_t& v = residue[nonzero[j]];
      v = uint8_t((v & 0x80) ? v - mask : v + mask);
      if (++uses == limit) return list.ok;
    }
    const bool more = WalkList(br, list, [&](int idx) {
      residue[idx] = uint8_t(br.Bit() ? -mask : mask);
      if (nonzero_count < 64) {
        nonzero[nonzero_count++] = uint8_t(idx);
      } else {
        list.ok = false;
      }
      return ++uses != limit;
    });
    if (!more) return list.ok;
  }
  return list.ok;
}

}  // namespace

// As for the coefficients, the reader works on a local copy.
__attribute__((flatten)) bool ReadResidue(BitReader& stream, uint32_t n, uint8_t* residue) {
  BitReader br = stream;
  const bool ok = ResidueSyntax(br, n, residue);
  stream = br;
  return ok;
}

void AddResidue(const uint8_t* residue, uint8_t* block, ptrdiff_t pitch) {
  for (int k = 0; k < 64; ++k) {
    if (!residue[k]) continue;
    const int pos = kCoefficientScan[k];
    uint8_t& p = block[(pos >> 3) * pitch + (pos & 7)];
    p = uint8_t(p + residue[k]);
  }
}

}  // namespace vell
