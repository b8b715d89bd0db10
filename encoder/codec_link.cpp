// The plane encoder's reconstruction through the decoder's own inverse transform.
#include "encoder/codec_link.h"

#include <emmintrin.h>

#include "decoder/idct.h"
#include "decoder/tables.h"

namespace vell {

// The core is called without the player's test for a lone DC: the analysis almost always
// reconstructs blocks with AC values, and the core gives a lone DC's value as well.
void ReconIntra(const int16_t coef[64], int q, uint8_t out[64]) {
  InverseDCTCore()(coef, IntraQuantTable(q), out);
}

void ReconInter(const int16_t coef[64], int q, const uint8_t pred[64], uint8_t out[64]) {
  uint8_t residual[64];
  InverseDCTCore()(coef, InterQuantTable(q), residual);
  for (int i = 0; i < 64; i += 16) {  // bytewise, modulo 256
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + i));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(residual + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(p, r));
  }
}

}  // namespace vell
