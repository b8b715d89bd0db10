// The DPCM rule of compressed sound packets, shared by the writer (csfile.cpp) and the
// decoder (sound_packets.cpp).
//
// Per channel a running prediction p starts at the channel's first sample. For each later
// sample s the delta d = s - p (wrapped to the sample width) is masked, q = d AND mask, unless
// the masked delta would leave the reconstruction p + q more than `tolerance` away from s, or
// outside the sample range, in which case q = d (exact). q is coded and p becomes p + q.
//
// Samples are 16-bit signed values, or 8-bit unsigned bytes (0..255).
#pragma once

#include <cstdint>

namespace vell {

// The 3 format bits at the start of a DPCM bit stream: bit 0 always set, bit 1 stereo,
// bit 2 16-bit.
constexpr uint32_t kDpcmFormatBits = 3;
inline uint32_t DpcmFormat(bool stereo, bool wide) { return 1u | (stereo ? 2u : 0u) | (wide ? 4u : 0u); }

// A delta of the sample width as a signed value.
inline int32_t DpcmSigned(uint32_t q, bool wide) { return wide ? int32_t(int16_t(q)) : int32_t(int8_t(q)); }

// The next prediction after coding q.
inline int32_t DpcmStep(int32_t p, uint32_t q, bool wide) {
  const int32_t next = p + DpcmSigned(q, wide);
  return wide ? int32_t(int16_t(uint16_t(next))) : (next & 0xFF);
}

// The delta to code for `sample` after prediction p.
inline uint32_t DpcmDelta(int32_t p, int32_t sample, uint32_t mask, int32_t tolerance, bool wide) {
  const uint32_t width = wide ? 0xFFFFu : 0xFFu;
  const uint32_t d = uint32_t(sample - p) & width;
  const uint32_t q = d & mask;
  // Measured without wrapping: a masked delta that carries p + q past the end of the sample
  // range would wrap to the other end of it, a full-scale error.
  const int32_t rebuilt = p + DpcmSigned(q, wide);
  const int32_t lo = wide ? -32768 : 0, hi = wide ? 32767 : 255;
  const int32_t error = rebuilt > sample ? rebuilt - sample : sample - rebuilt;
  if (rebuilt < lo || rebuilt > hi || error > tolerance) return d;
  return q;
}

}  // namespace vell
