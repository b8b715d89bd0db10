// The decoder's reconstruction routines as the plane encoder calls them: the encoder
// rebuilds every coded block with exactly the arithmetic a player uses.
#pragma once

#include <cstdint>

namespace vell {

// Intra block: dequantize with intra table q, inverse transform and put (low 8 bits).
// coef is in raster order.
void ReconIntra(const int16_t coef[64], int q, uint8_t* dst, uint32_t pitch);
// Inter block: dst = pred + inverse transform of coef dequantized with inter table q
// (low 8 bits). pred and dst are 8x8 blocks with their own pitches (may alias).
void ReconInter(const int16_t coef[64], int q, const uint8_t* pred, uint32_t pred_pitch,
                uint8_t* dst, uint32_t pitch);

}  // namespace vell
