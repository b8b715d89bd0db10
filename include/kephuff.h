/* Huffman coder of the Vell toolkit's media utility library.
 *
 * A coder writes codes for 8-bit symbols, or for 16-bit symbols whose two bytes are
 * themselves Huffman-coded by two 8-bit sub-coders. A 16-bit coder also keeps the three most
 * recently coded values and may give each of them an escape code, so that a value repeated
 * from the recent past costs fewer bits than its own code.
 *
 * Calling order, per block of values:
 *
 *   HUFF* h = HuffOpen(1);                 // 8-bit symbols
 *   HuffSetOutput(h, stream);
 *   HuffInitStats(h);
 *   for each value v: HuffAddStat(h, v);   // in coding order
 *   if (HuffStartEncode(h) < 0) ...        // the block cannot be coded; discard what was written
 *   for each value v: HuffEncode(h, v);    // the same values in the same order
 *   ...
 *   HuffClose(h);
 *
 * HuffStartEncode builds the tree from the statistics, writes its description to the
 * stream and fixes the codes. Bits go to the stream with KEPFilePutBits (least significant
 * bit first). Encoding a value that was not counted in the block is not defined (it writes
 * nothing). A coder is one block from kepmalloc; coders are not thread-safe. */
#ifndef KEPHUFF_H
#define KEPHUFF_H

#include <stdint.h>

#include "kepfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Code length that marks an escape symbol without a code. */
#define HUFF_NO_CODE 255
/* Escape symbol word of a slot for which no unused value was found. */
#define HUFF_NO_ESCAPE 0xFFFFu

typedef struct HUFF {
  uint32_t input_bytes;    /* bytes of symbols encoded (1 per 8-bit, 2 per 16-bit symbol) */
  uint32_t output_bits;    /* bits of codes written by HuffEncode */
  KEPFILE* output;         /* where codes and trees go */
  struct HUFF* low;        /* 16-bit coders: the coder of each symbol's low byte; else null */
  struct HUFF* high;       /* 16-bit coders: the coder of the high byte; else null */
  uint32_t recent[3];      /* 16-bit coders: the last three values, most recent first */
  uint32_t escape[3];      /* before the build: hits of each recent slot; after: its escape symbol */
  int32_t* counts_codes;   /* per symbol: count until the build, then the code (bit-reversed) */
  uint8_t* lengths;        /* per symbol: code length in bits (HUFF_NO_CODE: escape without code) */
  uint32_t symbols;        /* 256 or 65536 */
  uint8_t has_stats;       /* a statistic was added since the last HuffInitStats */
  uint8_t too_deep;        /* the last build met a code longer than 30 bits */
} HUFF;

/* A coder for 8-bit symbols (eight_bit non-zero) or 16-bit symbols; null when memory runs out. */
HUFF* HuffOpen(uint8_t eight_bit);
/* Sets the stream of the coder and of its sub-coders. */
void HuffSetOutput(HUFF* h, KEPFILE* output);
/* Frees the coder and its sub-coders; null is ignored. */
void HuffClose(HUFF* h);
/* Clears counts, escape hits, the recent values and has_stats. */
void HuffInitStats(HUFF* h);
/* Clears the three recent values (the decoder must clear its own at the same point). */
void HuffInitLasts(HUFF* h);
/* Counts one occurrence of value (its low 16 bits; low 8 bits for an 8-bit coder). */
void HuffAddStat(HUFF* h, uint32_t value);
/* Builds the tree, writes it and fixes the codes. Returns 12 when there were no statistics
 * (one 0 bit written), 20 for a single symbol, else 16 + 8 x the internal nodes; -1 when a
 * code would be longer than 30 bits or a subtree too large: the stream then holds a partial
 * tree and the block must be discarded. */
int32_t HuffStartEncode(HUFF* h);
/* Writes the code of value (16-bit coders: an escape code when shorter). */
void HuffEncode(HUFF* h, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
