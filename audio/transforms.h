// The two spectral transforms of the audio codec: a real DFT with a packed spectrum and a
// discrete cosine transform, both in place on single-precision data of power-of-two length.
//
// Packed real spectrum (output of the forward RealDFT, input of the inverse), with
// R[k] = sum_j a[j] cos(2 pi j k / n) and I[k] = sum_j a[j] sin(2 pi j k / n):
//   a[0] = R[0], a[1] = R[n/2], a[2k] = R[k] and a[2k+1] = I[k] for 0 < k < n/2.
//
// Directions and scale (no 2/n factors anywhere):
//   RealDFT(n, +1, ...)  forward, packed spectrum as above
//   RealDFT(n, -1, ...)  x[j] = (R[0] + R[n/2] cos(pi j)) / 2
//                               + sum_{k=1}^{n/2-1} (R[k] cos(2 pi j k / n) + I[k] sin(2 pi j k / n))
//   CosineTransform(n, -1, ...)  forward: C[k] = sum_j a[j] cos(pi (j + 1/2) k / n)
//   CosineTransform(n, +1, ...)  inverse: x[k] = sum_j a[j] cos(pi j (k + 1/2) / n), a[0] at full weight
// Forward then inverse RealDFT gives n/2 times the input; forward cosine transform, halving
// a[0], then the inverse gives n/2 times the input.
//
// Work area and table belong to the caller (one set per audio stream). They are filled on
// first use: work[0] is the fill marker (0 = never filled). A table filled for a cosine
// transform of length n also serves the real DFT of length n; a table filled for a smaller
// length is refilled for the larger one. Sizes the caller must provide for length n:
//   work:  TransformWorkInts(n) integers
//   table: RealDftTableFloats(n) floats for RealDFT only, CosineTableFloats(n) floats when
//          CosineTransform is used as well.
#pragma once

#include <cstdint>

namespace vell {

// Largest supported length (the codec uses 512, 1024, 2048 and 4096).
constexpr uint32_t kMaxTransformLength = 4096;

// Sizes of the caller-owned work area and tables for length n.
uint32_t TransformWorkInts(uint32_t n);  // round(sqrt(n / 2)) + 2
inline uint32_t RealDftTableFloats(uint32_t n) { return n / 2; }
inline uint32_t CosineTableFloats(uint32_t n) { return n * 5 / 4; }

// In-place real DFT of n points (n a power of two, 4 <= n <= kMaxTransformLength; other
// lengths leave the data untouched). direction +1 = forward, -1 = inverse.
void RealDFT(uint32_t n, int direction, float* data, int32_t* work, float* table);

// In-place cosine transform of n points (n a power of two, 4 <= n <= kMaxTransformLength;
// other lengths leave the data untouched). direction -1 = forward, +1 = inverse.
void CosineTransform(uint32_t n, int direction, float* data, int32_t* work, float* table);

}  // namespace vell
