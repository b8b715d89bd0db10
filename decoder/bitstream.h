// The plane bit reader, code trees and the nine per-row bundles of a coded plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/tables.h"

namespace vell {

// Reads a plane's bit stream: 32-bit little-endian words, least significant bit first.
// Bits past the end of the data read as zero; Overrun() tells whether any were consumed.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next n bits (0 <= n <= 32) without consuming them.
  uint32_t Peek(int n) {
    if (count_ < n) Refill();
    return uint32_t(cache_ & ((uint64_t(1) << n) - 1));
  }
  void Skip(int n) {
    if (count_ < n) Refill();
    cache_ >>= n;
    count_ -= n;
  }
  // The next n bits (0 <= n <= 32), the first bit read as the least significant.
  uint32_t Read(int n) {
    const uint32_t v = Peek(n);
    cache_ >>= n;
    count_ -= n;
    return v;
  }
  uint32_t Bit() { return Read(1); }

  // Bits consumed so far.
  uint64_t ConsumedBits() const { return uint64_t(next_) * 8 - uint64_t(count_); }
  // Byte offset of the first 32-bit word boundary at or after the last consumed bit:
  // where the next plane starts.
  size_t EndOffset() const { return size_t((ConsumedBits() + 31) / 32) * 4; }
  bool Overrun() const { return ConsumedBits() > uint64_t(size_) * 8; }

 private:
  void Refill() {
    uint32_t w;
    if (next_ + 4 <= size_) {
      std::memcpy(&w, data_ + next_, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      w = __builtin_bswap32(w);
#endif
    } else {
      w = 0;
      for (size_t i = 0; i < 4 && next_ + i < size_; ++i) w |= uint32_t(data_[next_ + i]) << (8 * i);
    }
    cache_ |= uint64_t(w) << count_;
    count_ += 32;
    next_ += 4;
  }

  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;     // byte offset of the next word to load
  uint64_t cache_ = 0;  // loaded, unconsumed bits
  int count_ = 0;       // number of them
};

// A code set with the plane's permutation of its positions.
struct CodeTree {
  const uint8_t* lookup;  // CodeSetLookup(set)
  uint8_t max_length;
  uint8_t set;
  uint8_t symbols[16];
};

// Reads a tree description: a 4-bit set number, then (for sets other than 0) the
// permutation, as a list (1, 3-bit n, n + 1 explicit values, the rest ascending) or as
// up to four merge passes over the identity (0, 2-bit depth, one bit per merge choice).
void ReadTree(BitReader& br, CodeTree* tree);

inline uint32_t DecodeSymbol(BitReader& br, const CodeTree& tree) {
  const uint32_t e = tree.lookup[br.Peek(tree.max_length)];
  br.Skip(int(e >> 4));
  return tree.symbols[e & 15];
}

// One bundle: values decoded a chunk at a time into a caller's buffer.
struct Bundle {
  uint8_t* data;      // the buffer (16-bit values for the DC bundles)
  uint32_t capacity;  // in values
  uint32_t pos;       // next value to take
  uint32_t end;       // one past the last decoded value
  bool finished;      // a count of 0 was read: no more chunks this plane
  int count_width;
  CodeTree tree;
};

// The bundle state of one plane.
struct PlaneBundles {
  Bundle bundles[kBundleCount];
  CodeTree high_trees[16];  // colour high nibble, selected by the previous high nibble
  uint32_t previous_high;
  bool old_colours;  // colour bytes are sign-magnitude offsets from 128
  bool damaged;      // some bound was hit: the stream is not a valid one

  // Taking from an empty bundle gives 0 and marks the stream damaged.
  uint8_t TakeByte(int index) {
    Bundle& b = bundles[index];
    if (b.pos >= b.end) return Dry();
    return b.data[b.pos++];
  }
  int TakeOffset(int index) { return int8_t(TakeByte(index)); }
  int16_t TakeDC(int index) {
    Bundle& b = bundles[index];
    if (b.pos >= b.end) return int16_t(Dry());
    int16_t v;
    std::memcpy(&v, b.data + 2 * b.pos++, 2);
    return v;
  }
  // n consecutive bytes, or null (and damaged) when fewer are left.
  const uint8_t* TakeBytes(int index, uint32_t n) {
    Bundle& b = bundles[index];
    if (b.end - b.pos < n || b.pos > b.end) {
      b.pos = b.end;
      Dry();
      return nullptr;
    }
    const uint8_t* p = b.data + b.pos;
    b.pos += n;
    return p;
  }

 private:
  uint8_t Dry() {
    damaged = true;
    return 0;
  }
};

// Buffer capacities (in values) of the nine bundle buffers for a luma pitch.
void BundleCapacities(uint32_t luma_pitch, uint32_t capacities[kBundleCount]);

// Start of a plane: count widths from the plane's decoded width, every bundle empty, then
// the trees in stream order (block types, sub-block types, the 16 high-nibble trees,
// colours, patterns, x offsets, y offsets, runs).
void InitPlaneBundles(PlaneBundles* pb, BitReader& br, uint8_t* const buffers[kBundleCount],
                      const uint32_t capacities[kBundleCount], uint32_t plane_width,
                      bool old_colours);

// Start of a row of blocks: every bundle whose values are all used reads its next chunk.
void RefillBundles(PlaneBundles* pb, BitReader& br);

}  // namespace vell
