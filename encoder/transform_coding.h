// Encoder side of the transform blocks: forward DCT, quantization, the coefficient syntax
// and the residue syntax.
#pragma once

#include <cstdint>

#include "encoder/bitwriter.h"
#include "encoder/encoder_dsp.h"

namespace vell {

// Forward 8x8 DCT, rows then columns. samples: 64 values in raster order (unsigned pixels
// for intra blocks, signed residuals for inter blocks); out in raster order.
void ForwardDCT(const int32_t samples[64], int32_t out[64]);

// Quantization multipliers 2^35 / d of table q (intra or inter), raster order.
const int32_t* QuantMultipliers(int q, bool intra);
// Quantizes with the multipliers of table q (intra or inter); returns true when some AC
// coefficient is non-zero. out in raster order, values within +-32767.
bool Quantize(const int32_t coef[64], int q, bool intra, int16_t out[64]);

// Writes the coefficient syntax of the AC values of a raster-order block (n, then the
// passes); with a counting writer this measures its bits.
void WriteCoefficients(const int16_t raster[64], BitWriter& bw);
// The number of bits WriteCoefficients writes for a block: worked out from the bit lengths
// of its magnitudes without walking the passes (for the block, or from its lengths), or
// counted by writing them.
uint32_t CoefficientBits(const int16_t raster[64]);
uint32_t CoefficientBits(const CoefficientLengths& lengths);
uint32_t CoefficientBitsWritten(const int16_t raster[64]);
// Quantize, and the coefficient bits of the result: from the lengths the quantizer gives
// on the way, or by writing the syntax.
bool QuantizeCounted(const int32_t coef[64], int q, bool intra, int16_t out[64], uint32_t* bits);
bool QuantizeWritten(const int32_t coef[64], int q, bool intra, int16_t out[64], uint32_t* bits);

// Residue syntax: the 64 residual values (signed 8-bit, raster order) coded exactly.
// For every use (a bit that changes a value) `on_use` receives the bits written so far
// (from the 3-bit level on), the raster position of the value that changed and its new
// decoded value; returning false stops. With max_uses > 0 the writer stops after that many
// uses (the cut a block sends as its count N = max_uses - 1).
using ResidueUseFn = bool (*)(void* ctx, uint64_t bits, int position, int8_t value);
void CodeResidue(const int8_t residual[64], BitWriter& bw, uint32_t max_uses, ResidueUseFn on_use,
                 void* ctx);

// The uses of the residue syntax as a list, for pricing its cuts: bits written so far (from
// the 3-bit level on), raster position and new decoded value of each, in order.
struct ResidueUse {
  uint16_t bits;
  uint8_t position;
  int8_t value;
};
constexpr int kMaxResidueUses = 64 * 8;  // a use per set magnitude bit
// ResidueUses lists them without calling out or branching on single magnitudes, and may
// end after the first pass (a bit plane's refinement or significance pass) that reaches
// max_uses uses (0: no limit) or more than max_bits bits: every use before the cut is
// listed. ResidueUsesRef lists all of them, whatever the limits, by replaying CodeResidue.
// out has room for kMaxResidueUses + 1. Both return the count.
int ResidueUses(const int8_t residual[64], int max_uses, uint32_t max_bits, ResidueUse* out);
int ResidueUsesRef(const int8_t residual[64], int max_uses, uint32_t max_bits, ResidueUse* out);

}  // namespace vell
