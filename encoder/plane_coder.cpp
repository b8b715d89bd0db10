// Plane coding: the chosen block types become bundle chunks and raw block data, written
// with one prefix-code tree per bundle, and every block is rebuilt as a decoder rebuilds it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decoder/tables.h"
#include "encoder/block_tools.h"
#include "encoder/codec_link.h"
#include "encoder/plane_encoder.h"
#include "encoder/transform_coding.h"

namespace vell {

namespace {

// Trees in stream order: block types, sub-block types, 16 high-nibble colour trees,
// colours (low nibbles), patterns, x offsets, y offsets, runs.
enum {
  TREE_TYPES = 0,
  TREE_SUB = 1,
  TREE_HIGH0 = 2,
  TREE_COLOURS = 18,
  TREE_PATTERNS = 19,
  TREE_X = 20,
  TREE_Y = 21,
  TREE_RUNS = 22,
  kTreeCount = 23,
};

struct Tree {
  int set;
  uint8_t symbols[16];  // code position -> value
  uint8_t position[16]; // value -> code position
  // Description as written.
  int mode;             // 1 list, 0 merge
  int list_n;
  int depth;
  std::vector<uint8_t> merge_bits;
};

// Merge-mode description of a permutation with depth d: the bits, or false when the
// permutation cannot be reached with d + 1 passes.
bool MergeBits(const uint8_t target[16], int d, std::vector<uint8_t>* bits) {
  int rank[16];
  for (int j = 0; j < 16; ++j) rank[target[j]] = j;
  uint8_t list[16];
  for (int j = 0; j < 16; ++j) list[j] = uint8_t(j);
  bits->clear();
  for (int size = 1, pass = 0; pass <= d; ++pass, size *= 2) {
    uint8_t merged[16];
    for (int s = 0; s < 16; s += 2 * size) {
      int a = s, ae = s + size, b = s + size, be = s + 2 * size, o = s;
      while (a < ae && b < be) {
        if (rank[list[a]] < rank[list[b]]) {
          bits->push_back(0);
          merged[o++] = list[a++];
        } else {
          bits->push_back(1);
          merged[o++] = list[b++];
        }
      }
      while (a < ae) merged[o++] = list[a++];
      while (b < be) merged[o++] = list[b++];
    }
    std::memcpy(list, merged, 16);
  }
  return std::memcmp(list, target, 16) == 0;
}

// Cheapest description of a symbol order (the set number excluded); fills the tree's mode.
int DescribeOrder(Tree* t) {
  // List mode: the listed prefix, the rest ascending.
  int best = -1;
  for (int m = 1; m <= 8; ++m) {
    bool used[16] = {};
    for (int j = 0; j < m; ++j) used[t->symbols[j]] = true;
    int j = m;
    bool ok = true;
    for (int v = 0; v < 16; ++v) {
      if (used[v]) continue;
      if (t->symbols[j++] != v) {
        ok = false;
        break;
      }
    }
    if (ok) {
      best = 1 + 3 + 4 * m;
      t->mode = 1;
      t->list_n = m - 1;
      break;
    }
  }
  std::vector<uint8_t> bits;
  for (int d = 0; d < 4; ++d) {
    if (!MergeBits(t->symbols, d, &bits)) continue;
    int cost = 1 + 2 + int(bits.size());
    if (best < 0 || cost < best) {
      best = cost;
      t->mode = 0;
      t->depth = d;
      t->merge_bits = bits;
    }
  }
  return best;
}

uint64_t ChooseTree(const uint32_t counts[16], Tree* t) {
  uint8_t order[16];
  for (int j = 0; j < 16; ++j) order[j] = uint8_t(j);
  std::stable_sort(order, order + 16, [&](uint8_t a, uint8_t b) { return counts[a] > counts[b]; });
  uint64_t best_cost = 0;
  Tree best;
  // Every set but 0 sends the same symbol order, so its description is worked out once.
  Tree ordered;
  std::memcpy(ordered.symbols, order, 16);
  const uint64_t description = uint64_t(DescribeOrder(&ordered));
  for (int s = 0; s < 16; ++s) {
    uint64_t cost = 4;
    if (s == 0) {
      for (int j = 0; j < 16; ++j) cost += 4ull * counts[j];
    } else {
      for (int j = 0; j < 16; ++j) cost += uint64_t(counts[order[j]]) * kCodeSetLengths[s][j];
      cost += description;
    }
    if (s == 0 || cost < best_cost) {
      best_cost = cost;
      if (s == 0) {
        best = Tree{};
        for (int j = 0; j < 16; ++j) best.symbols[j] = uint8_t(j);
      } else {
        best = ordered;
      }
      best.set = s;
    }
  }
  for (int j = 0; j < 16; ++j) best.position[best.symbols[j]] = uint8_t(j);
  *t = best;
  return best_cost;
}

void WriteTree(const Tree& t, BitWriter& bw) {
  bw.Put(uint32_t(t.set), 4);
  if (t.set == 0) return;
  bw.Put(uint32_t(t.mode), 1);
  if (t.mode == 1) {
    bw.Put(uint32_t(t.list_n), 3);
    for (int j = 0; j <= t.list_n; ++j) bw.Put(t.symbols[j], 4);
  } else {
    bw.Put(uint32_t(t.depth), 2);
    for (uint8_t b : t.merge_bits) bw.Put(b, 1);
  }
}

// Receives the symbols and raw fields of the bundle data: counts symbols, or writes them.
struct Sink {
  bool writing;
  BitWriter* bw;
  Tree* trees;
  uint32_t counts[kTreeCount][16];
  void Sym(int tree, uint32_t v) {
    if (!writing) {
      counts[tree][v & 15]++;
      return;
    }
    const Tree& t = trees[tree];
    int p = t.position[v & 15];
    bw->Put(kCodeSetCodes[t.set][p], kCodeSetLengths[t.set][p]);
  }
  void Raw(uint32_t v, int n) {
    if (writing) bw->Put(v, n);
  }
};

struct PlaneState {
  int prev_high = 0;
};

void EmitTypes(Sink& sk, int tree, const int32_t* v, size_t n) {
  bool zero = std::all_of(v, v + n, [](int32_t x) { return x == 0; });
  if (zero) {
    sk.Raw(1, 1);
    sk.Raw(0, 4);
    return;
  }
  sk.Raw(0, 1);
  ForEachTypeSymbol(v, n, [&](uint32_t sym) { sk.Sym(tree, sym); });
}

void EmitColour(Sink& sk, PlaneState& ps, uint32_t c) {
  sk.Sym(TREE_HIGH0 + ps.prev_high, c >> 4);
  sk.Sym(TREE_COLOURS, c & 15);
  ps.prev_high = int(c >> 4);
}

void EmitChunk(Sink& sk, PlaneState& ps, int bundle, const int32_t* v, size_t n) {
  switch (bundle) {
    case BUNDLE_BLOCK_TYPES:
      EmitTypes(sk, TREE_TYPES, v, n);
      break;
    case BUNDLE_SUB_TYPES:
      EmitTypes(sk, TREE_SUB, v, n);
      break;
    case BUNDLE_COLOURS: {
      bool same = std::all_of(v, v + n, [&](int32_t x) { return x == v[0]; });
      sk.Raw(same ? 1 : 0, 1);
      if (same) {
        EmitColour(sk, ps, uint32_t(v[0]));
      } else {
        for (size_t i = 0; i < n; ++i) EmitColour(sk, ps, uint32_t(v[i]));
      }
      break;
    }
    case BUNDLE_PATTERNS:
      for (size_t i = 0; i < n; ++i) {
        sk.Sym(TREE_PATTERNS, uint32_t(v[i]) & 15);
        sk.Sym(TREE_PATTERNS, uint32_t(v[i]) >> 4);
      }
      break;
    case BUNDLE_X_OFFSETS:
    case BUNDLE_Y_OFFSETS:
    case BUNDLE_RUNS: {
      int tree = bundle == BUNDLE_X_OFFSETS ? TREE_X : bundle == BUNDLE_Y_OFFSETS ? TREE_Y : TREE_RUNS;
      bool zero = std::all_of(v, v + n, [](int32_t x) { return x == 0; });
      if (zero) {
        sk.Raw(1, 1);
        sk.Raw(0, 4);
        break;
      }
      sk.Raw(0, 1);
      for (size_t i = 0; i < n; ++i) {
        uint32_t m = uint32_t(std::abs(v[i]));
        sk.Sym(tree, m);
        if (bundle != BUNDLE_RUNS && m) sk.Raw(v[i] < 0 ? 1 : 0, 1);
      }
      break;
    }
    case BUNDLE_INTRA_DC:
    case BUNDLE_INTER_DC: {
      if (bundle == BUNDLE_INTRA_DC) {
        sk.Raw(uint32_t(v[0]), 11);
      } else {
        sk.Raw(uint32_t(std::abs(v[0])), 10);
        if (v[0]) sk.Raw(v[0] < 0 ? 1 : 0, 1);
      }
      for (size_t g = 1; g < n; g += 8) {
        size_t e = std::min(n, g + 8);
        int w = 0;
        for (size_t i = g; i < e; ++i) w = std::max(w, BitLength(uint32_t(std::abs(v[i] - v[i - 1]))));
        sk.Raw(uint32_t(w), 4);
        if (!w) continue;
        for (size_t i = g; i < e; ++i) {
          int d = v[i] - v[i - 1];
          sk.Raw(uint32_t(std::abs(d)), w);
          if (d) sk.Raw(d < 0 ? 1 : 0, 1);
        }
      }
      break;
    }
  }
}

// One row of blocks: its bundle values and its raw block fields.
struct Row {
  std::vector<int32_t> values[kBundleCount];
  // Written whole words at a time and read back only as far as written, so left as
  // allocated.
  std::unique_ptr<uint8_t[]> raw;
  BitWriter raw_bits;
};

void AppendBits(BitWriter& bw, const uint8_t* bytes, uint64_t nbits) {
  uint64_t i = 0;
  for (; i + 32 <= nbits; i += 32) {
    size_t b = size_t(i / 8);
    bw.Put(uint32_t(bytes[b]) | uint32_t(bytes[b + 1]) << 8 | uint32_t(bytes[b + 2]) << 16 |
               uint32_t(bytes[b + 3]) << 24,
           32);
  }
  for (; i < nbits; ++i) bw.Put((bytes[size_t(i / 8)] >> (i % 8)) & 1, 1);
}

struct ResidueLast {
  int8_t decoded[64];
};

bool KeepLast(void* c, uint64_t, int position, int8_t value) {
  static_cast<ResidueLast*>(c)->decoded[position] = value;
  return true;
}

// Colours and pattern bytes of a pattern block whose pixels (lo or hi) are in out: the colour
// covering at least half of the block goes first (bit 0), the low one when both cover half.
void PatternData(const uint8_t out[64], uint8_t lo, uint8_t hi, Row& row) {
  int n_hi = 0;
  for (int i = 0; i < 64; ++i) n_hi += out[i] == hi && hi != lo;
  bool hi_first = lo == hi || n_hi > 32;
  uint8_t c0 = hi_first ? hi : lo, c1 = hi_first ? lo : hi;
  row.values[BUNDLE_COLOURS].push_back(c0);
  row.values[BUNDLE_COLOURS].push_back(c1);
  for (int r = 0; r < 8; ++r) {
    uint32_t bits = 0;
    for (int c = 0; c < 8; ++c)
      if (out[8 * r + c] != c0) bits |= 1u << c;
    row.values[BUNDLE_PATTERNS].push_back(int32_t(bits));
  }
}

// Pattern index, stretch flags, run lengths and colours of a run block; its pixels into out.
void RunData(const uint8_t s[64], uint32_t param, Row& row, uint8_t out[64]) {
  int pat = int(param >> 8);
  uint8_t vals[64];
  RunSegments(s, pat, param & 255, vals);
  RunStretch st[64];
  bool tail;
  int n = RunStretches(vals, st, &tail);
  auto& colours = row.values[BUNDLE_COLOURS];
  row.raw_bits.Put(uint32_t(pat), 4);
  for (int i = 0; i < n; ++i) {
    row.raw_bits.Put(st[i].repeat ? 1 : 0, 1);
    row.values[BUNDLE_RUNS].push_back(st[i].len - 1);
    if (st[i].repeat) {
      colours.push_back(vals[st[i].start]);
    } else {
      for (int j = 0; j < st[i].len; ++j) colours.push_back(vals[st[i].start + j]);
    }
  }
  if (tail) colours.push_back(vals[63]);
  RunFill(vals, pat, out);
}

// Bundle values and raw fields of the block kinds that need no reference (fill, pattern,
// raw, run, intra) for the source block s, and their reconstruction into out. Returns false
// for any other kind.
bool CodeStandalone(int type, const uint8_t s[64], uint32_t param, Row& row, uint8_t out[64]) {
  auto& colours = row.values[BUNDLE_COLOURS];
  switch (type) {
    case BLOCK_FILL:
      colours.push_back(int32_t(param & 255));
      std::memset(out, int(param & 255), 64);
      return true;
    case BLOCK_PATTERN: {
      uint8_t lo = uint8_t(param & 255), hi = uint8_t(param >> 8);
      PatternApply(s, lo, hi, out);
      PatternData(out, lo, hi, row);
      return true;
    }
    case BLOCK_RAW:
      for (int i = 0; i < 64; ++i) colours.push_back(s[i]);
      std::memcpy(out, s, 64);
      return true;
    case BLOCK_RUN:
      RunData(s, param, row, out);
      return true;
    case BLOCK_INTRA: {
      int32_t in[64], coef[64];
      int16_t qc[64];
      for (int i = 0; i < 64; ++i) in[i] = s[i];
      ForwardDCT(in, coef);
      Quantize(coef, int(param), true, qc);
      row.values[BUNDLE_INTRA_DC].push_back(qc[0]);
      WriteCoefficients(qc, row.raw_bits);
      row.raw_bits.Put(param, 4);
      ReconIntra(qc, int(param), out);
      return true;
    }
    default:
      return false;
  }
}

// Bundle values and raw fields of one block, and its reconstruction into recon.
void CodeBlock(const PlaneView& p, const BlockRecord& rec, uint32_t x, uint32_t y, Row& row,
               uint8_t* recon) {
  uint32_t W = p.width;
  uint8_t s[64], out[64];
  LoadBlock(p.src, W, x, y, s);
  int type = int(rec.final_type);
  uint32_t param = rec.final_param;
  row.values[BUNDLE_BLOCK_TYPES].push_back(type);
  BitWriter& raw = row.raw_bits;
  auto motion = [&](uint8_t pred[64]) {
    row.values[BUNDLE_X_OFFSETS].push_back(rec.motion_x);
    row.values[BUNDLE_Y_OFFSETS].push_back(rec.motion_y);
    LoadBlock(p.ref, W, uint32_t(int(x) + rec.motion_x), uint32_t(int(y) + rec.motion_y), pred);
  };
  switch (type) {
    case BLOCK_SKIP:
      LoadBlock(p.ref, W, x, y, out);
      break;
    case BLOCK_MOTION:
      motion(out);
      break;
    case BLOCK_INTER: {
      uint8_t pred[64];
      motion(pred);
      int32_t in[64], coef[64];
      int16_t qc[64];
      for (int i = 0; i < 64; ++i) in[i] = int8_t(uint8_t(s[i] - pred[i]));
      ForwardDCT(in, coef);
      Quantize(coef, int(param), false, qc);
      row.values[BUNDLE_INTER_DC].push_back(qc[0]);
      WriteCoefficients(qc, raw);
      raw.Put(param, 4);
      ReconInter(qc, int(param), pred, out);
      break;
    }
    case BLOCK_RESIDUE: {
      uint8_t pred[64];
      motion(pred);
      int8_t res[64];
      for (int i = 0; i < 64; ++i) res[i] = int8_t(uint8_t(s[i] - pred[i]));
      raw.Put(param, 7);
      ResidueLast last;
      std::memset(last.decoded, 0, 64);
      CodeResidue(res, raw, param + 1, KeepLast, &last);
      for (int i = 0; i < 64; ++i) out[i] = uint8_t(pred[i] + last.decoded[i]);
      break;
    }
    default:
      CodeStandalone(type, s, param, row, out);
      break;
  }
  StoreBlock(out, recon, W, x, y);
}

// The scaled block of the area whose top-left block is at (x, y): its sub-block type, the
// data of the reduced 8x8 block, and the 16x16 reconstruction.
void CodeScaled(const PlaneView& p, const BlockRecord& tl, uint32_t inner, uint32_t x, uint32_t y, Row& row,
                uint8_t* recon) {
  uint8_t s[64], out[64], big[256];
  ReduceArea(p.src, p.width, x, y, s);
  uint32_t param = tl.final_param;
  row.values[BUNDLE_SUB_TYPES].push_back(int32_t(inner));
  if (!CodeStandalone(int(inner), s, param, row, out)) std::memset(out, 0, 64);
  EnlargeArea(out, big);
  for (int r = 0; r < 16; ++r) std::memcpy(recon + size_t(y + r) * p.width + x, big + 16 * r, 16);
}

}  // namespace

int ChooseTreeSet(const uint32_t counts[16], uint64_t* cost) {
  Tree t;
  *cost = ChooseTree(counts, &t);
  return t.set;
}

size_t BlockTypeSymbols(const int32_t* values, size_t n, uint8_t* out) {
  size_t k = 0;
  ForEachTypeSymbol(values, n, [&](uint32_t sym) { out[k++] = uint8_t(sym); });
  return k;
}

uint32_t CodePlane(const PlaneView& p, const BlockRecord* recs, uint8_t* recon, uint8_t* out,
                   uint32_t capacity, CodingStats* stats) {
  uint32_t cols = p.width / 8, rows = p.height / 8;
  std::vector<Row> row_data(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    Row& row = row_data[r];
    const size_t raw_size = size_t(cols) * 512 + 64;
    row.raw.reset(new uint8_t[raw_size]);
    row.raw_bits = BitWriter(row.raw.get(), uint32_t(raw_size));
    for (uint32_t c = 0; c < cols; ++c) {
      const BlockRecord& rec = recs[r * cols + c];
      if (rec.final_type == BLOCK_SCALED) {
        // One scaled block covers this and the next column; the row below only repeats
        // the block type.
        row.values[BUNDLE_BLOCK_TYPES].push_back(BLOCK_SCALED);
        if (!(r & 1)) CodeScaled(p, rec, recs[r * cols + c + 1].final_type, c * 8, r * 8, row, recon);
        ++c;
        continue;
      }
      CodeBlock(p, rec, c * 8, r * 8, row, recon);
    }
  }

  // Chunks: a chunk closes at the end of a row once it holds 512 values, or when it holds
  // values and no later row adds any (so the decoder, finding the bundle used up at the
  // next row, reads the count there); its count and values go at the start of its first row.
  struct Chunk {
    uint32_t row;
    std::vector<int32_t> values;
  };
  std::vector<Chunk> chunks[kBundleCount];
  for (int b = 0; b < kBundleCount; ++b) {
    int64_t last = -1;
    for (uint32_t r = 0; r < rows; ++r)
      if (!row_data[r].values[b].empty()) last = r;
    // The count field stops at 15 bits on very wide planes, where 511 + one row's values
    // can exceed it: such a chunk closes one row early. A row that alone overflows the
    // field cannot be written at all.
    const size_t max_count = (size_t(1) << BundleCountWidth(b, p.width)) - 1;
    Chunk cur{0, {}};
    bool open = true;
    for (uint32_t r = 0; r < rows; ++r) {
      auto& v = row_data[r].values[b];
      if (v.size() > max_count) return 0;
      if (!cur.values.empty() && cur.values.size() + v.size() > max_count) {
        chunks[b].push_back(std::move(cur));
        cur = Chunk{r, {}};
      }
      cur.values.insert(cur.values.end(), v.begin(), v.end());
      if (cur.values.size() >= 512 || (!cur.values.empty() && int64_t(r) == last)) {
        chunks[b].push_back(std::move(cur));
        cur = Chunk{r + 1, {}};
        open = r + 1 < rows;
      }
    }
    // A chunk still open holds no values: its count 0 ends the bundle for the plane.
    if (open) chunks[b].push_back(std::move(cur));
  }

  // Symbol statistics of the written form, then one tree per bundle.
  Sink sk{};
  PlaneState ps;
  Tree trees[kTreeCount];
  sk.writing = false;
  for (uint32_t r = 0; r < rows; ++r)
    for (int b = 0; b < kBundleCount; ++b)
      for (auto& ch : chunks[b])
        if (ch.row == r && !ch.values.empty()) EmitChunk(sk, ps, b, ch.values.data(), ch.values.size());
  for (int t = 0; t < kTreeCount; ++t) ChooseTree(sk.counts[t], &trees[t]);

  BitWriter bw(out, capacity);
  sk.writing = true;
  sk.bw = &bw;
  sk.trees = trees;
  ps = PlaneState{};
  uint64_t bundle_bits[kBundleCount] = {};
  for (int t = 0; t < kTreeCount; ++t) WriteTree(trees[t], bw);
  for (uint32_t r = 0; r < rows; ++r) {
    for (int b = 0; b < kBundleCount; ++b) {
      for (auto& ch : chunks[b]) {
        if (ch.row != r) continue;
        uint64_t s0 = bw.bits();
        bw.Put(uint32_t(ch.values.size()), BundleCountWidth(b, p.width));
        if (!ch.values.empty()) EmitChunk(sk, ps, b, ch.values.data(), ch.values.size());
        bundle_bits[b] += bw.bits() - s0;
      }
    }
    Row& row = row_data[r];
    uint64_t raw_bits = row.raw_bits.bits();
    row.raw_bits.Finish();  // the last partial word into row.raw
    if (row.raw_bits.overflow()) return 0;
    AppendBits(bw, row.raw.get(), raw_bits);
  }
  uint32_t bytes = bw.Finish();
  if (bw.overflow()) return 0;

  if (stats) {
    std::memset(stats, 0, sizeof(*stats));
    auto count = [&](int b) {
      uint64_t n = 0;
      for (auto& ch : chunks[b]) n += ch.values.size();
      return uint32_t(n);
    };
    stats->symbols[0] = count(BUNDLE_BLOCK_TYPES), stats->bits[0] = uint32_t(bundle_bits[BUNDLE_BLOCK_TYPES]);
    stats->symbols[1] = count(BUNDLE_SUB_TYPES), stats->bits[1] = uint32_t(bundle_bits[BUNDLE_SUB_TYPES]);
    stats->symbols[2] = count(BUNDLE_COLOURS), stats->bits[2] = uint32_t(bundle_bits[BUNDLE_COLOURS]);
    stats->symbols[3] = count(BUNDLE_PATTERNS) / 8, stats->bits[3] = uint32_t(bundle_bits[BUNDLE_PATTERNS]);
    stats->symbols[4] = count(BUNDLE_X_OFFSETS);
    stats->bits[4] = uint32_t(bundle_bits[BUNDLE_X_OFFSETS] + bundle_bits[BUNDLE_Y_OFFSETS]);
    stats->symbols[5] = count(BUNDLE_INTRA_DC), stats->bits[5] = uint32_t(bundle_bits[BUNDLE_INTRA_DC]);
    stats->symbols[6] = count(BUNDLE_INTER_DC), stats->bits[6] = uint32_t(bundle_bits[BUNDLE_INTER_DC]);
    stats->symbols[7] = count(BUNDLE_RUNS), stats->bits[7] = uint32_t(bundle_bits[BUNDLE_RUNS]);
  }
  return bytes;
}

}  // namespace vell
