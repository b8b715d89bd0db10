// The two transform-data syntaxes of a block: quantized DCT coefficients (intra and inter
// blocks) and bit-plane coded pixel residues (residue blocks).
#pragma once

#include <cstdint>

#include "decoder/bitstream.h"

namespace vell {

// Fills coeffs (64 values, raster order) with dc at position 0 and the AC coefficients
// that the stream codes. Does not read the quantizer index that follows. Returns false
// when the list structure ran out of room (never for a valid stream).
bool ReadCoefficients(BitReader& br, int16_t dc, int16_t* coeffs);

// Reads a residue with use count n (0..127): the syntax stops after the (n + 1)-th use.
// residue receives 64 8-bit two's-complement values by scan index. Returns false on a
// malformed list structure (never for a valid stream).
bool ReadResidue(BitReader& br, uint32_t n, uint8_t* residue);

// block (8x8 at pitch) += residue, modulo 256, each scan index at its raster position.
void AddResidue(const uint8_t* residue, uint8_t* block, ptrdiff_t pitch);

}  // namespace vell
