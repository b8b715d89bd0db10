// Huffman decoder matching the coder of kephuff.h: reads a tree description written by
// HuffStartEncode and decodes the codes HuffEncode wrote, mirroring the recent-value escapes
// of 16-bit coders.
//
//   HuffDecoder* d = HuffDecoderOpen(true);      // 8-bit symbols
//   BitReader br(data, size);
//   if (!HuffReadTree(d, br)) ... damaged
//   uint32_t v;
//   while (...) if (!HuffDecode(d, br, &v)) ... damaged
//   HuffDecoderClose(d);
//
// Damaged input never makes a decoder read outside its own tables; bits past the end of the
// data read as zero (BitReader::Overrun tells the caller).
#pragma once

#include <cstdint>

#include "decoder/bitstream.h"

namespace vell {

// Tree state after HuffReadTree.
enum HuffTreeState : uint32_t {
  HUFF_TREE_EMPTY = 0,   // the coder had no statistics: nothing can be decoded
  HUFF_TREE_SINGLE = 1,  // one symbol: every value is that symbol and takes no bits
  HUFF_TREE_FULL = 2,
};

// One block from kepmalloc (the 16-bit form owns two 8-bit sub-decoders).
struct HuffDecoder {
  uint32_t symbols;       // 256 or 65536
  uint32_t state;         // HuffTreeState
  uint32_t single;        // the symbol of a HUFF_TREE_SINGLE tree
  uint32_t node_count;    // internal nodes of a HUFF_TREE_FULL tree
  uint32_t* child;        // 2 per internal node: a node index, or kHuffLeaf | symbol
  uint32_t* fast;         // lookup on the next kHuffFastBits bits
  uint32_t escape[3];     // 16-bit: escape symbol of each recent slot (HUFF_NO_ESCAPE: none)
  uint32_t recent[3];     // 16-bit: the last three values, most recent first
  HuffDecoder* low;       // 16-bit: decoders of the symbol bytes inside the tree description
  HuffDecoder* high;
};

constexpr uint32_t kHuffLeaf = 0x80000000u;
constexpr int kHuffFastBits = 10;

// A decoder for 8-bit (eight_bit) or 16-bit symbols; null when memory runs out.
HuffDecoder* HuffDecoderOpen(bool eight_bit);
void HuffDecoderClose(HuffDecoder* d);

// Reads one tree description (and resets the recent values). False for a damaged
// description: too many nodes, a code deeper than 30 bits, a bad final bit, or a 16-bit
// symbol whose bytes cannot be decoded.
bool HuffReadTree(HuffDecoder* d, BitReader& br);

// Decodes the next value. False when the tree is empty (nothing was coded with it).
bool HuffDecode(HuffDecoder* d, BitReader& br, uint32_t* value);

// Clears the recent values, as HuffInitLasts does on the coding side.
inline void HuffDecoderInitLasts(HuffDecoder* d) { d->recent[0] = d->recent[1] = d->recent[2] = 0; }

}  // namespace vell
