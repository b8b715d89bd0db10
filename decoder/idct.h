// Integer inverse DCT with folded dequantization, bit-exact 32-bit arithmetic (no
// clamping: results wrap modulo 256). Shared by the decoder and the encoder's
// reconstruction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vell {

// The transform core: 64 coefficients in raster order and a dequantization table
// (IntraQuantTable / InterQuantTable) in, the low 8 bits of the 64 row results out
// (raster order). Every implementation gives the same bytes.
using IdctCoreFn = void (*)(const int16_t* coeffs, const int32_t* quant, uint8_t* out);

// The portable reference implementation.
void InverseDCTCoreC(const int16_t* coeffs, const int32_t* quant, uint8_t* out);
// Vector implementations; null when not compiled in or when the processor lacks them.
IdctCoreFn InverseDCTCoreSSE2();
IdctCoreFn InverseDCTCoreAVX2();

// Vector dispatch for the video routines. Level 0 forces the portable code, 1 allows SSE2,
// 2 allows AVX2; the processor's features cap the level. The initial level is the best
// the processor has, or 0 when the environment variable VELL_NO_SIMD is set (non-empty
// and not "0"). Returns the level in effect.
int SetVideoSimdLevel(int level);
int VideoSimdLevel();
// The core that the current level selects.
IdctCoreFn InverseDCTCore();

// put: writes the 8x8 result at dst.
void InverseDCTPut(const int16_t* coeffs, const int32_t* quant, uint8_t* dst, ptrdiff_t pitch);
// add: dst = (pred + result) mod 256, 8x8; pred and dst may be the same block.
void InverseDCTAdd(const int16_t* coeffs, const int32_t* quant, const uint8_t* pred,
                   ptrdiff_t pred_pitch, uint8_t* dst, ptrdiff_t pitch);
// scaled put: every result pixel covers a 2x2 square of the 16x16 area at dst.
void InverseDCTScaledPut(const int16_t* coeffs, const int32_t* quant, uint8_t* dst,
                         ptrdiff_t pitch);

// The low 8 bits of the 64 results with an explicit core; a block whose AC coefficients
// are all zero takes a shortcut that gives the same bytes.
void InverseDCTBytes(IdctCoreFn core, const int16_t* coeffs, const int32_t* quant, uint8_t* out);

// The same three with an explicit core (for tests and for the portable switch).
void InverseDCTPutWith(IdctCoreFn core, const int16_t* coeffs, const int32_t* quant, uint8_t* dst,
                       ptrdiff_t pitch);

}  // namespace vell
