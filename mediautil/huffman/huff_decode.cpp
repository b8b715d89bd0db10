// Huffman decoder: tree descriptions and codes of the coder in huff_encode.cpp.
#include "mediautil/huffman/huff_decode.h"

#include <cstring>

#include "kephuff.h"
#include "kepmem.h"

namespace vell {
namespace {

constexpr uint32_t kMaxDepth = 30;
constexpr uint32_t kFastSize = 1u << kHuffFastBits;
// Fast-table entries: a symbol and its length, or (kFastNode) the node reached after all
// kHuffFastBits bits.
constexpr uint32_t kFastNode = 0x80000000u;
constexpr int kFastLengthShift = 24;

bool ReadSymbol(HuffDecoder* d, BitReader& br, uint32_t* symbol) {
  if (!d->low) {
    *symbol = br.Read(8);
    return true;
  }
  uint32_t lo, hi;
  if (!HuffDecode(d->low, br, &lo) || !HuffDecode(d->high, br, &hi)) return false;
  *symbol = lo | hi << 8;
  return true;
}

// Fills the fast table from the tree: every leaf within kHuffFastBits bits covers the
// entries that start with its code; every node at exactly that depth is a continuation.
void BuildFast(HuffDecoder* d) {
  for (uint32_t i = 0; i < kFastSize; ++i) d->fast[i] = kFastNode;  // node 0: unreachable fill
  struct Item {
    uint32_t ref, code, depth;
  };
  Item stack[kMaxDepth * 2 + 4];
  uint32_t top = 0;
  stack[top++] = {0, 0, 0};  // the root node
  while (top) {
    const Item it = stack[--top];
    if (it.ref & kHuffLeaf) {
      const uint32_t entry = (it.ref & ~kHuffLeaf) | it.depth << kFastLengthShift;
      for (uint32_t j = it.code; j < kFastSize; j += 1u << it.depth) d->fast[j] = entry;
      continue;
    }
    if (it.depth == uint32_t(kHuffFastBits)) {
      d->fast[it.code] = kFastNode | it.ref;
      continue;
    }
    stack[top++] = {d->child[2 * it.ref + 1], it.code | 1u << it.depth, it.depth + 1};
    stack[top++] = {d->child[2 * it.ref], it.code, it.depth + 1};
  }
}

}  // namespace

HuffDecoder* HuffDecoderOpen(bool eight_bit) {
  const uint32_t symbols = eight_bit ? 256 : 65536;
  const uint32_t record = (uint32_t(sizeof(HuffDecoder)) + 31) & ~31u;
  uint8_t* block = static_cast<uint8_t*>(kepmalloc(record + symbols * 8 + kFastSize * 4));
  if (!block) return nullptr;
  auto* d = reinterpret_cast<HuffDecoder*>(block);
  std::memset(d, 0, sizeof(*d));
  d->symbols = symbols;
  d->child = reinterpret_cast<uint32_t*>(block + record);
  d->fast = d->child + 2 * symbols;
  if (!eight_bit) {
    d->low = HuffDecoderOpen(true);
    d->high = HuffDecoderOpen(true);
    if (!d->low || !d->high) {
      HuffDecoderClose(d);
      return nullptr;
    }
  }
  return d;
}

void HuffDecoderClose(HuffDecoder* d) {
  if (!d) return;
  HuffDecoderClose(d->low);
  HuffDecoderClose(d->high);
  kepfree(d);
}

bool HuffReadTree(HuffDecoder* d, BitReader& br) {
  d->state = HUFF_TREE_EMPTY;
  d->node_count = 0;
  HuffDecoderInitLasts(d);
  if (!br.Bit()) return true;
  if (d->low) {
    if (!HuffReadTree(d->low, br) || !HuffReadTree(d->high, br)) return false;
    for (int i = 0; i < 3; ++i) d->escape[i] = br.Read(16);
  }
  if (!br.Bit()) {
    if (!ReadSymbol(d, br, &d->single) || br.Bit() != 0) return false;
    d->state = HUFF_TREE_SINGLE;
    return true;
  }

  // Internal nodes are numbered in the order they are read; each stack slot is a child
  // still to be read: (node * 2 + side, depth of the child).
  struct Slot {
    uint32_t where, depth;
  };
  Slot stack[kMaxDepth + 2];
  uint32_t top = 0;
  uint32_t nodes = 1;
  stack[top++] = {1, 1};
  stack[top++] = {0, 1};
  while (top) {
    const Slot s = stack[--top];
    if (br.Bit()) {
      if (s.depth >= kMaxDepth || nodes >= d->symbols) return false;
      const uint32_t k = nodes++;
      d->child[s.where] = k;
      stack[top++] = {2 * k + 1, s.depth + 1};
      stack[top++] = {2 * k, s.depth + 1};
    } else {
      uint32_t symbol;
      if (!ReadSymbol(d, br, &symbol)) return false;
      d->child[s.where] = kHuffLeaf | symbol;
    }
  }
  if (br.Bit() != 0) return false;
  d->node_count = nodes;
  d->state = HUFF_TREE_FULL;
  BuildFast(d);
  return true;
}

bool HuffDecode(HuffDecoder* d, BitReader& br, uint32_t* value) {
  uint32_t symbol;
  if (d->state == HUFF_TREE_SINGLE) {
    symbol = d->single;
  } else if (d->state == HUFF_TREE_FULL) {
    const uint32_t entry = d->fast[br.Peek(kHuffFastBits)];
    if (!(entry & kFastNode)) {
      br.Skip(int(entry >> kFastLengthShift));
      symbol = entry & 0xFFFFFF;
    } else {
      br.Skip(kHuffFastBits);
      uint32_t ref = entry & ~kFastNode;
      while (!(ref & kHuffLeaf)) ref = d->child[2 * ref + br.Bit()];
      symbol = ref & ~kHuffLeaf;
    }
  } else {
    return false;
  }
  if (d->low) {
    for (int i = 0; i < 3; ++i) {
      if (d->escape[i] != HUFF_NO_ESCAPE && symbol == d->escape[i]) {
        symbol = d->recent[i];
        break;
      }
    }
    if (symbol != d->recent[0]) {
      d->recent[2] = d->recent[1];
      d->recent[1] = d->recent[0];
      d->recent[0] = symbol;
    }
  }
  *value = symbol;
  return true;
}

}  // namespace vell
