// Test-side writers for the video bitstream: a bit writer (32-bit little-endian words,
// least significant bit first), the coefficient syntax, and a plane writer that lays out
// trees, per-row bundle chunks and block raw bits the way a decoder expects them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder/tables.h"

namespace vtest {

class BitWriter {
 public:
  // The next n bits, the first written being the least significant of value.
  void Put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      if (bits_ % 32 == 0) words_.push_back(0);
      words_.back() |= ((value >> i) & 1u) << (bits_ % 32);
      ++bits_;
    }
  }
  void Bit(uint32_t b) { Put(b, 1); }
  size_t bits() const { return bits_; }
  // The stream padded to whole 32-bit words, little-endian.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    for (uint32_t w : words_)
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    return out;
  }
  void Append(const BitWriter& other) {
    for (size_t i = 0; i < other.bits_; ++i) Bit((other.words_[i / 32] >> (i % 32)) & 1);
  }

 private:
  std::vector<uint32_t> words_;
  size_t bits_ = 0;
};

// A code tree as written in list mode: set number and up to 8 leading symbols; the rest
// follow in ascending order. Set 0 is the plain 4-bit code.
struct TreeSpec {
  int set = 0;
  std::vector<int> listed;

  std::vector<int> Symbols() const {
    std::vector<int> s = listed;
    for (int v = 0; v < 16; ++v)
      if (std::find(listed.begin(), listed.end(), v) == listed.end()) s.push_back(v);
    if (set == 0)
      for (int v = 0; v < 16; ++v) s[v] = v;
    return s;
  }
  void Write(BitWriter& w) const {
    w.Put(uint32_t(set), 4);
    if (set == 0) return;
    std::vector<int> l = listed.empty() ? std::vector<int>{0} : listed;
    w.Bit(1);
    w.Put(uint32_t(l.size() - 1), 3);
    for (int v : l) w.Put(uint32_t(v), 4);
  }
  void Symbol(BitWriter& w, int value) const {
    const std::vector<int> s = Symbols();
    const int p = int(std::find(s.begin(), s.end(), value) - s.begin());
    w.Put(vell::kCodeSetCodes[set][p], vell::kCodeSetLengths[set][p]);
  }
};

// Significant bits of v.
inline int BitLength(uint32_t v) {
  int n = 0;
  while (v) ++n, v >>= 1;
  return n;
}

// Writes the coefficient syntax for 64 raster-order coefficients (position 0, the DC, is
// not part of it). Entries trigger in the pass whose bit level the largest magnitude they
// cover reaches; a coefficient's value is sent in the pass of its top bit.
inline void WriteCoefficients(BitWriter& w, const int16_t* raster) {
  int coef[64];  // by scan index
  for (int k = 0; k < 64; ++k) coef[k] = raster[vell::kCoefficientScan[k]];
  int n = 0;
  for (int k = 1; k < 64; ++k) n = std::max(n, BitLength(uint32_t(std::abs(coef[k]))));
  w.Put(uint32_t(n), 4);
  struct E {
    int k, m;
  };
  std::vector<E> list = {{4, 0}, {24, 0}, {44, 0}, {1, 3}, {2, 3}, {3, 3}};
  auto covers = [&](const E& e, int bits) {
    const int span = e.m == 0 ? 20 : e.m == 1 ? 16 : e.m == 2 ? 4 : 1;
    for (int i = e.k; i < e.k + span && i < 64; ++i)
      if (std::abs(coef[i]) >= (1 << bits)) return true;
    return false;
  };
  auto value = [&](int k, int bits) {
    const int v = coef[k];
    if (bits == 0) {
      w.Bit(v < 0);
    } else {
      w.Put(uint32_t(std::abs(v)) & ((1u << bits) - 1), bits);
      w.Bit(v < 0);
    }
  };
  for (int bits = n - 1; bits >= 0; --bits) {
    std::vector<E> front;  // inserted during this pass, in insertion order
    for (size_t i = 0; i < list.size();) {
      E& e = list[i];
      if (e.k == 0 && e.m == 0) {
        ++i;
        continue;
      }
      const bool on = covers(e, bits);
      w.Bit(on);
      if (!on) {
        ++i;
        continue;
      }
      auto four = [&](int base) {
        for (int idx = base; idx < base + 4; ++idx) {
          const bool now = std::abs(coef[idx]) >= (1 << bits);
          w.Bit(!now);
          if (now) {
            value(idx, bits);
          } else {
            front.push_back({idx, 3});
          }
        }
      };
      const int k = e.k;
      switch (e.m) {
        case 0:
          e = {k + 4, 1};
          four(k);
          break;
        case 1: {
          e = {k, 2};
          list.push_back({k + 4, 2});
          list.push_back({k + 8, 2});
          list.push_back({k + 12, 2});
          break;
        }
        case 2:
          e = {0, 0};
          four(k);
          ++i;
          break;
        default:
          e = {0, 0};
          value(k, bits);
          ++i;
          break;
      }
    }
    // Each insertion goes in front of the then-first entry.
    for (const E& e : front) list.insert(list.begin(), e);
  }
}

// Writes the residue syntax for 64 signed residuals (by scan index) exactly: the first
// mask is the top bit of the largest magnitude; in each pass the known values send their
// magnitude bit, then the work list finds the values whose top bit is the mask. Returns the
// number of uses (values set or changed), so that a block sends count = uses - 1.
inline int WriteResidue(BitWriter& w, const int* residual) {
  int top = 0;
  for (int k = 0; k < 64; ++k) top = std::max(top, BitLength(uint32_t(std::abs(residual[k]))));
  const int c = top ? top - 1 : 0;
  w.Put(uint32_t(c), 3);
  struct E {
    int k, m;
  };
  std::vector<E> list = {{4, 0}, {24, 0}, {44, 0}, {0, 2}};
  std::vector<int> known;
  bool found[64] = {};
  int uses = 0;
  for (int mask = 1 << c; mask >= 1; mask >>= 1) {
    const std::vector<int> before = known;
    for (int k : before) {
      const bool b = (std::abs(residual[k]) & mask) != 0;
      w.Bit(b);
      uses += b;
    }
    auto significant = [&](int k) { return !found[k] && std::abs(residual[k]) >= mask; };
    auto covers = [&](const E& e) {
      const int span = e.m == 0 ? 20 : e.m == 1 ? 16 : e.m == 2 ? 4 : 1;
      for (int i = e.k; i < e.k + span && i < 64; ++i)
        if (significant(i)) return true;
      return false;
    };
    auto value = [&](int k) {
      w.Bit(residual[k] < 0);
      found[k] = true;
      known.push_back(k);
      ++uses;
    };
    std::vector<E> front;
    for (size_t i = 0; i < list.size();) {
      E& e = list[i];
      if (e.k == 0 && e.m == 0) {
        ++i;
        continue;
      }
      const bool on = covers(e);
      w.Bit(on);
      if (!on) {
        ++i;
        continue;
      }
      auto four = [&](int base) {
        for (int idx = base; idx < base + 4; ++idx) {
          const bool now = significant(idx);
          w.Bit(!now);
          if (now) {
            value(idx);
          } else {
            front.push_back({idx, 3});
          }
        }
      };
      const int k = e.k;
      switch (e.m) {
        case 0:
          e = {k + 4, 1};
          four(k);
          break;
        case 1:
          e = {k, 2};
          list.push_back({k + 4, 2});
          list.push_back({k + 8, 2});
          list.push_back({k + 12, 2});
          break;
        case 2:
          e = {0, 0};
          four(k);
          ++i;
          break;
        default:
          e = {0, 0};
          value(k);
          ++i;
          break;
      }
    }
    for (const E& e : front) list.insert(list.begin(), e);
  }
  return uses;
}

// Builds one coded plane. Blocks are added row by row of 8x8 blocks; each block adds its
// bundle values and raw bits. Write() lays out the trees, then per row the chunks of the
// bundles that are empty at that row, then the row's raw bits.
class PlaneWriter {
 public:
  struct Options {
    bool fill_forms = true;     // use the one-value form when a chunk's values are equal
    bool repeats = true;        // use the repeat symbols 12..15 in block-type chunks
    bool chunk_per_row = false;  // a chunk ends with the first row that has values
    // (otherwise a chunk ends with the row that brings it to 512 values or more)
  };

  PlaneWriter(uint32_t plane_width, uint32_t rows) : width_(plane_width), rows_(rows) {
    for (auto& b : values_) b.resize(rows);
    raw_.resize(rows);
  }

  Options options;
  TreeSpec trees[vell::kBundleCount];  // for the bundles that have trees
  TreeSpec high_trees[16];

  void Row(uint32_t r) { row_ = r; }
  void Value(int bundle, int v) { values_[bundle][row_].push_back(v); }
  BitWriter& Raw() { return raw_[row_]; }

  // Block helpers for the current row.
  void Skip() { Value(vell::BUNDLE_BLOCK_TYPES, 0); }
  void Fill(int c) { Value(vell::BUNDLE_BLOCK_TYPES, 6), Value(vell::BUNDLE_COLOURS, c); }
  void Motion(int dx, int dy) {
    Value(vell::BUNDLE_BLOCK_TYPES, 2);
    Value(vell::BUNDLE_X_OFFSETS, dx), Value(vell::BUNDLE_Y_OFFSETS, dy);
  }
  void Pattern(int c0, int c1, const uint8_t* rows8, bool scaled = false) {
    Type(8, scaled);
    Value(vell::BUNDLE_COLOURS, c0), Value(vell::BUNDLE_COLOURS, c1);
    for (int i = 0; i < 8; ++i) Value(vell::BUNDLE_PATTERNS, rows8[i]);
  }
  void RawBlock(const uint8_t* c64, bool scaled = false) {
    Type(9, scaled);
    for (int i = 0; i < 64; ++i) Value(vell::BUNDLE_COLOURS, c64[i]);
  }
  // Run block: pattern p, runs of (same colour?, length 1..16, colours).
  struct RunSpec {
    bool same;
    int length;
    std::vector<int> colours;  // one for a same-colour run, length otherwise
  };
  void RunBlock(int p, const std::vector<RunSpec>& runs, int last_colour = -1,
                bool scaled = false) {
    Type(3, scaled);
    Raw().Put(uint32_t(p), 4);
    for (const RunSpec& r : runs) {
      Raw().Bit(r.same);
      Value(vell::BUNDLE_RUNS, r.length - 1);
      for (int c : r.colours) Value(vell::BUNDLE_COLOURS, c);
    }
    if (last_colour >= 0) Value(vell::BUNDLE_COLOURS, last_colour);
  }
  void Intra(int dc, const int16_t* coeffs, int q, bool scaled = false) {
    Type(5, scaled);
    Value(vell::BUNDLE_INTRA_DC, dc);
    WriteCoefficients(Raw(), coeffs);
    Raw().Put(uint32_t(q), 4);
  }
  void Inter(int dx, int dy, int dc, const int16_t* coeffs, int q) {
    Value(vell::BUNDLE_BLOCK_TYPES, 7);
    Value(vell::BUNDLE_X_OFFSETS, dx), Value(vell::BUNDLE_Y_OFFSETS, dy);
    Value(vell::BUNDLE_INTER_DC, dc);
    WriteCoefficients(Raw(), coeffs);
    Raw().Put(uint32_t(q), 4);
  }
  // Residue block: the caller writes the count and the residue syntax bits.
  BitWriter& Residue(int dx, int dy) {
    Value(vell::BUNDLE_BLOCK_TYPES, 4);
    Value(vell::BUNDLE_X_OFFSETS, dx), Value(vell::BUNDLE_Y_OFFSETS, dy);
    return Raw();
  }
  void ScaledFill(int c) { Type(6, true), Value(vell::BUNDLE_COLOURS, c); }
  // The block-type value of a scaled block on an odd block row (nothing else).
  void ScaledLower() { Value(vell::BUNDLE_BLOCK_TYPES, 1); }

  std::vector<uint8_t> Bytes() const {
    BitWriter w;
    Write(w);
    return w.Bytes();
  }

  void Write(BitWriter& w) const {
    trees[vell::BUNDLE_BLOCK_TYPES].Write(w);
    trees[vell::BUNDLE_SUB_TYPES].Write(w);
    for (const TreeSpec& t : high_trees) t.Write(w);
    trees[vell::BUNDLE_COLOURS].Write(w);
    trees[vell::BUNDLE_PATTERNS].Write(w);
    trees[vell::BUNDLE_X_OFFSETS].Write(w);
    trees[vell::BUNDLE_Y_OFFSETS].Write(w);
    trees[vell::BUNDLE_RUNS].Write(w);
    int previous_high = 0;
    struct State {
      bool finished = false;
      size_t left = 0;  // values of the current chunk not yet used
    } st[vell::kBundleCount];
    for (uint32_t r = 0; r < rows_; ++r) {
      for (int b = 0; b < vell::kBundleCount; ++b) {
        if (st[b].finished || st[b].left) continue;
        std::vector<int> chunk;
        for (uint32_t rr = r; rr < rows_; ++rr) {
          chunk.insert(chunk.end(), values_[b][rr].begin(), values_[b][rr].end());
          // A chunk closes at the end of a row once it holds 512 values.
          if (chunk.size() >= 512 || (options.chunk_per_row && !chunk.empty())) break;
        }
        w.Put(uint32_t(chunk.size()), vell::BundleCountWidth(b, width_));
        if (chunk.empty()) {
          st[b].finished = true;
          continue;
        }
        WriteChunk(w, b, chunk, &previous_high);
        st[b].left = chunk.size();
      }
      w.Append(raw_[r]);
      for (int b = 0; b < vell::kBundleCount; ++b) {
        const size_t used = std::min(st[b].left, values_[b][r].size());
        st[b].left -= used;
      }
    }
  }

 private:
  void Type(int t, bool scaled) {
    if (scaled) {
      Value(vell::BUNDLE_BLOCK_TYPES, 1);
      Value(vell::BUNDLE_SUB_TYPES, t);
    } else {
      Value(vell::BUNDLE_BLOCK_TYPES, t);
    }
  }

  static bool AllEqual(const std::vector<int>& v) {
    return std::all_of(v.begin(), v.end(), [&](int x) { return x == v[0]; });
  }

  void WriteChunk(BitWriter& w, int b, const std::vector<int>& v, int* previous_high) const {
    const TreeSpec& tree = trees[b];
    switch (b) {
      case vell::BUNDLE_BLOCK_TYPES:
      case vell::BUNDLE_SUB_TYPES: {
        if (options.fill_forms && AllEqual(v)) {
          w.Bit(1), w.Put(uint32_t(v[0]), 4);
          return;
        }
        w.Bit(0);
        int last = 0;
        size_t i = 0;
        while (i < v.size()) {
          size_t run = 0;
          while (options.repeats && i + run < v.size() && v[i + run] == last) ++run;
          if (run >= 4) {
            const int sym = run >= 32 ? 15 : run >= 12 ? 14 : run >= 8 ? 13 : 12;
            tree.Symbol(w, sym);
            i += sym == 15 ? 32 : sym == 14 ? 12 : sym == 13 ? 8 : 4;
            continue;
          }
          tree.Symbol(w, v[i]);
          last = v[i++];
        }
        return;
      }
      case vell::BUNDLE_COLOURS: {
        auto colour = [&](int c) {
          high_trees[*previous_high].Symbol(w, c >> 4);
          tree.Symbol(w, c & 15);
          *previous_high = c >> 4;
        };
        if (options.fill_forms && AllEqual(v)) {
          w.Bit(1), colour(v[0]);
          return;
        }
        w.Bit(0);
        for (int c : v) colour(c);
        return;
      }
      case vell::BUNDLE_PATTERNS:
        for (int p : v) tree.Symbol(w, p & 15), tree.Symbol(w, p >> 4);
        return;
      case vell::BUNDLE_X_OFFSETS:
      case vell::BUNDLE_Y_OFFSETS: {
        if (options.fill_forms && AllEqual(v)) {
          w.Bit(1), w.Put(uint32_t(std::abs(v[0])), 4);
          if (v[0]) w.Bit(v[0] < 0);
          return;
        }
        w.Bit(0);
        for (int d : v) {
          tree.Symbol(w, std::abs(d));
          if (d) w.Bit(d < 0);
        }
        return;
      }
      case vell::BUNDLE_INTRA_DC:
      case vell::BUNDLE_INTER_DC: {
        if (b == vell::BUNDLE_INTRA_DC) {
          w.Put(uint32_t(v[0]), 11);
        } else {
          w.Put(uint32_t(std::abs(v[0])), 10);
          if (v[0]) w.Bit(v[0] < 0);
        }
        for (size_t g = 1; g < v.size(); g += 8) {
          const size_t end = std::min(v.size(), g + 8);
          int width = 0;
          for (size_t i = g; i < end; ++i) width = std::max(width, BitLength(uint32_t(std::abs(v[i] - v[i - 1]))));
          w.Put(uint32_t(width), 4);
          if (!width) continue;
          for (size_t i = g; i < end; ++i) {
            const int d = v[i] - v[i - 1];
            w.Put(uint32_t(std::abs(d)), width);
            if (d) w.Bit(d < 0);
          }
        }
        return;
      }
      case vell::BUNDLE_RUNS: {
        if (options.fill_forms && AllEqual(v)) {
          w.Bit(1), w.Put(uint32_t(v[0]), 4);
          return;
        }
        w.Bit(0);
        for (int r : v) tree.Symbol(w, r);
        return;
      }
    }
  }

  uint32_t width_, rows_;
  uint32_t row_ = 0;
  std::vector<std::vector<int>> values_[vell::kBundleCount];
  std::vector<BitWriter> raw_;
};

}  // namespace vtest
