// The decoder's reconstruction routines as the plane encoder calls them: the encoder
// rebuilds every coded block with exactly the arithmetic a player uses.
#pragma once

#include <cstdint>

namespace vell {

// Intra block: dequantize with intra table q and inverse transform (low 8 bits) into the
// contiguous 8x8 block out. coef is in raster order.
void ReconIntra(const int16_t coef[64], int q, uint8_t out[64]);
// Inter block: out = pred + inverse transform of coef dequantized with inter table q (low
// 8 bits); pred and out are contiguous 8x8 blocks and may be the same.
void ReconInter(const int16_t coef[64], int q, const uint8_t pred[64], uint8_t out[64]);

}  // namespace vell
