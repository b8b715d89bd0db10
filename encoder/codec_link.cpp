// The plane encoder's reconstruction through the decoder's own inverse transform.
#include "encoder/codec_link.h"

#include "decoder/idct.h"
#include "decoder/tables.h"

namespace vell {

void ReconIntra(const int16_t coef[64], int q, uint8_t* dst, uint32_t pitch) {
  InverseDCTPut(coef, IntraQuantTable(q), dst, ptrdiff_t(pitch));
}

void ReconInter(const int16_t coef[64], int q, const uint8_t* pred, uint32_t pred_pitch,
                uint8_t* dst, uint32_t pitch) {
  InverseDCTAdd(coef, InterQuantTable(q), pred, ptrdiff_t(pred_pitch), dst, ptrdiff_t(pitch));
}

}  // namespace vell
