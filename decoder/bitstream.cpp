// Code trees and bundle chunks of a coded plane.
#include "decoder/bitstream.h"

#include <algorithm>

namespace vell {

// The set number alone fixes the lookup table and the longest code length. The bits that follow
// only choose which of the 16 symbols each code position yields.
void ReadTree(BitReader& br, CodeTree* tree) {
  const int set = int(br.Read(4));
  tree->set = uint8_t(set);
  // DecodeSymbol indexes this table with max_length peeked bits. An entry's high nibble is the
  // code length to skip and its low nibble is the position looked up in symbols.
  tree->lookup = CodeSetLookup(set);
  tree->max_length = kCodeSetMaxLength[set];
  // Both permutation forms start from the identity, and set 0 returns with it unchanged.
  for (int i = 0; i < 16; ++i) tree->symbols[i] = uint8_t(i);
  if (set == 0) return;

  // A 1 bit selects the list form and a 0 bit selects the merge form.
  if (br.Bit()) {
    // List: n + 1 explicit values, then the values not yet listed in ascending order.
    // A repeated value takes a position once; positions left over at the end take 0.
    const int n = int(br.Read(3));
    // The ascending fill skips values marked here. For example, n = 1 with values 5 and 2 gives 5,
    // 2, 0, 1, 3, 4, 6 … 15.
    bool listed[16] = {};
    int pos = 0;
    for (int i = 0; i <= n; ++i) {
      const int v = int(br.Read(4));
      tree->symbols[pos++] = uint8_t(v);
      listed[v] = true;
    }
    for (int v = 0; v < 16 && pos < 16; ++v)
      if (!listed[v]) tree->symbols[pos++] = uint8_t(v);
    while (pos < 16) tree->symbols[pos++] = 0;
    return;
  }

  // Merge passes over runs of 1, 2, 4, 8 elements.
  const int depth = int(br.Read(2));
  uint8_t* list = tree->symbols;
  // The loop makes depth + 1 passes, doubling the run length each time, so depth 3 ends with one
  // run of 16. Each comparison reads a bit: 1 takes from the second run, 0 from the first. With
  // depth 0, a 1 bit on the first pair turns 0, 1 into 1, 0.
  for (int size = 1; size <= (1 << depth); size *= 2) {
    uint8_t merged[16];
    for (int start = 0; start < 16; start += 2 * size) {
      const uint8_t* a = list + start;
      const uint8_t* b = list + start + size;
      int i = 0, j = 0, out = start;
      while (i < size && j < size) merged[out++] = br.Bit() ? b[j++] : a[i++];
      while (i < size) merged[out++] = a[i++];
      while (j < size) merged[out++] = b[j++];
    }
    // Runs are read from list while merged is written, so each pass writes into a separate array
    // and copies the result back only at its end.
    std::copy(merged, merged + 16, list);
  }
}

// Each capacity is the buffer's byte size divided by its element size, so a 2-byte DC bundle holds
// half as many values as bytes.
void BundleCapacities(uint32_t luma_pitch, uint32_t capacities[kBundleCount]) {
  for (int i = 0; i < kBundleCount; ++i)
    capacities[i] = BundleBufferSize(i, luma_pitch) / BundleElementSize(i);
}

void InitPlaneBundles(PlaneBundles* pb, BitReader& br, uint8_t* const buffers[kBundleCount],
                      const uint32_t capacities[kBundleCount], uint32_t plane_width,
                      bool old_colours) {
  // Every bundle starts empty (pos == end == 0) and unfinished, so the first RefillBundles reads a
  // chunk for each one.
  for (int i = 0; i < kBundleCount; ++i) {
    Bundle& b = pb->bundles[i];
    b.data = buffers[i];
    b.capacity = capacities[i];
    b.pos = b.end = 0;
    b.finished = false;
    b.count_width = BundleCountWidth(i, plane_width);
    // A set-0 identity tree is the default that any bundle whose tree is not read below keeps.
    b.tree = CodeTree{CodeSetLookup(0), 4, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  }
  pb->old_colours = old_colours;
  pb->damaged = false;
  // The reads must follow stream order, because each tree's bits begin where the previous tree's
  // end.
  ReadTree(br, &pb->bundles[BUNDLE_BLOCK_TYPES].tree);
  ReadTree(br, &pb->bundles[BUNDLE_SUB_TYPES].tree);
  for (int h = 0; h < 16; ++h) ReadTree(br, &pb->high_trees[h]);
  ReadTree(br, &pb->bundles[BUNDLE_COLOURS].tree);
  ReadTree(br, &pb->bundles[BUNDLE_PATTERNS].tree);
  ReadTree(br, &pb->bundles[BUNDLE_X_OFFSETS].tree);
  ReadTree(br, &pb->bundles[BUNDLE_Y_OFFSETS].tree);
  ReadTree(br, &pb->bundles[BUNDLE_RUNS].tree);
  // The plane's first colour takes its high nibble from high_trees[0].
  pb->previous_high = 0;
}

namespace {

// A leading 1 bit fills the chunk with one 4-bit value. Otherwise, symbols 0 to 11 are literal
// types, and 12 to 15 repeat the last literal 4, 8, 12 or 32 times.
void ReadTypes(Bundle& b, BitReader& br, uint32_t n, bool* damaged) {
  uint8_t* out = b.data;
  if (br.Bit()) {
    std::memset(out, int(br.Read(4)), n);
    return;
  }
  static const uint32_t kRepeat[4] = {4, 8, 12, 32};
  uint32_t i = 0;
  // A repeat that comes before any literal writes zeros.
  uint8_t last = 0;
  while (i < n) {
    const uint32_t s = DecodeSymbol(br, b.tree);
    if (s < 12) {
      out[i++] = uint8_t(s);
      last = uint8_t(s);
    } else {
      uint32_t r = kRepeat[s - 12];
      // A repeat is cut to the room left and marks damage: with n = 10, i = 8 and symbol 15, it
      // writes 2 values.
      if (r > n - i) r = n - i, *damaged = true;
      std::memset(out + i, last, r);
      i += r;
    }
  }
}

// The previous high nibble selects the tree for this high nibble; the colour tree gives the low
// nibble. High 3 and low 9 make 0x39.
inline uint8_t ReadColour(PlaneBundles* pb, BitReader& br) {
  const uint32_t high = DecodeSymbol(br, pb->high_trees[pb->previous_high]);
  const uint32_t low = DecodeSymbol(br, pb->bundles[BUNDLE_COLOURS].tree);
  pb->previous_high = high;
  const uint32_t v = high << 4 | low;
  if (!pb->old_colours) return uint8_t(v);
  // Bit 7 is a sign and the low 7 bits a distance from 128: 0x05 gives 133 and 0x85 gives 123.
  return uint8_t((v & 0x80) ? 128 - (v & 0x7F) : 128 + (v & 0x7F));
}

void ReadColours(PlaneBundles* pb, BitReader& br, uint32_t n) {
  uint8_t* out = pb->bundles[BUNDLE_COLOURS].data;
  // A one-colour chunk reads a single colour, so the high-nibble context advances only once.
  if (br.Bit()) {
    std::memset(out, ReadColour(pb, br), n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) out[i] = ReadColour(pb, br);
}

// Both nibbles come from the same tree, low first: symbols 3 then 10 make 0xA3.
void ReadPatterns(Bundle& b, BitReader& br, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t low = DecodeSymbol(br, b.tree);
    const uint32_t high = DecodeSymbol(br, b.tree);
    b.data[i] = uint8_t(high << 4 | low);
  }
}

// A zero magnitude reads no sign bit. Magnitude 5 with a 1 bit is stored as 0xFB, which TakeOffset
// sign-extends back to -5.
inline uint8_t SignedMagnitude(BitReader& br, uint32_t m) {
  if (m && br.Bit()) return uint8_t(-int(m));
  return uint8_t(m);
}

void ReadOffsets(Bundle& b, BitReader& br, uint32_t n) {
  if (br.Bit()) {
    // The one-value form reads a raw 4-bit magnitude rather than a tree symbol.
    const uint32_t m = br.Read(4);
    std::memset(b.data, SignedMagnitude(br, m), n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) b.data[i] = SignedMagnitude(br, DecodeSymbol(br, b.tree));
}

// n is at least 1, because RefillBundles handles a count of 0 itself. The first value is raw; the
// rest are deltas in groups of up to 8, each group led by a 4-bit width.
void ReadDC(Bundle& b, BitReader& br, uint32_t n, bool inter) {
  uint16_t v;
  // Inter DC is a 10-bit magnitude with a sign bit when nonzero; intra DC is 11 bits unsigned.
  if (inter) {
    const uint32_t m = br.Read(10);
    v = uint16_t((m && br.Bit()) ? -int(m) : int(m));
  } else {
    v = uint16_t(br.Read(11));
  }
  std::memcpy(b.data, &v, 2);
  for (uint32_t i = 1; i < n;) {
    // With n = 10, one group covers values 1 to 8 and a second covers value 9.
    const uint32_t group = std::min<uint32_t>(8, n - i);
    const int w = int(br.Read(4));
    for (uint32_t k = 0; k < group; ++k, ++i) {
      // Width 0 reads nothing, so the whole group repeats the previous value.
      if (w) {
        const uint32_t m = br.Read(w);
        if (m && br.Bit()) {
          // The sum wraps modulo 65536, and TakeDC reads the stored bytes back as int16_t.
          v = uint16_t(v - m);
        } else {
          v = uint16_t(v + m);
        }
      }
      std::memcpy(b.data + 2 * i, &v, 2);
    }
  }
}

// Runs use the same one-value form as types, but every other value is a plain tree symbol with no
// repeat codes.
void ReadRuns(Bundle& b, BitReader& br, uint32_t n) {
  if (br.Bit()) {
    std::memset(b.data, int(br.Read(4)), n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) b.data[i] = uint8_t(DecodeSymbol(br, b.tree));
}

}  // namespace

void RefillBundles(PlaneBundles* pb, BitReader& br) {
  // Chunks appear in the stream in bundle index order.
  for (int i = 0; i < kBundleCount; ++i) {
    Bundle& b = pb->bundles[i];
    // Only finished bundles and those still holding values are skipped, so which chunks follow
    // depends on what the previous row used.
    if (b.finished || b.pos != b.end) continue;
    uint32_t n = br.Read(b.count_width);
    // A count of 0 ends this bundle for the rest of the plane.
    if (n == 0) {
      b.finished = true;
      continue;
    }
    // A count above capacity is clamped and marks the stream damaged.
    if (n > b.capacity) n = b.capacity, pb->damaged = true;
    switch (i) {
      case BUNDLE_BLOCK_TYPES:
      case BUNDLE_SUB_TYPES: ReadTypes(b, br, n, &pb->damaged); break;
      case BUNDLE_COLOURS: ReadColours(pb, br, n); break;
      case BUNDLE_PATTERNS: ReadPatterns(b, br, n); break;
      case BUNDLE_X_OFFSETS:
      case BUNDLE_Y_OFFSETS: ReadOffsets(b, br, n); break;
      case BUNDLE_INTRA_DC: ReadDC(b, br, n, false); break;
      case BUNDLE_INTER_DC: ReadDC(b, br, n, true); break;
      case BUNDLE_RUNS: ReadRuns(b, br, n); break;
    }
    b.pos = 0;
    b.end = n;
  }
}

}  // namespace vell
