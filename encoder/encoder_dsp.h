// The encoder's inner loops as a table of routines: a portable reference for each, and
// SSE2 and AVX2 versions where they pay. Every version of a routine gives exactly the
// reference's results; the table in use follows the video vector level of decoder/idct.h
// (0 portable, 1 SSE2, 2 AVX2), so one switch covers the decoder and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vell {

// Bytes that every row of the reference window handed to motion_row must hold.
constexpr int kMotionRowBytes = 48;

// The bit lengths of a block's AC magnitudes, as the coefficient syntax's bit count needs
// them: len in raster order (len[0], the DC's, is 0); for each four-group j of the scan
// (scan positions 4j to 4j + 3, a 2x2 square of the raster block) quad[j] its largest
// length L, load[j] the sum of its lengths plus the number of them that are 0, and
// weight[j] = 5 + 4 L - load[j] when L > 0 (0 otherwise); the sum of all lengths and the
// largest.
struct CoefficientLengths {
  alignas(32) uint8_t len[64];
  alignas(16) uint8_t quad[16];
  alignas(16) uint8_t load[16];
  alignas(16) uint8_t weight[16];
  uint32_t sum;
  uint32_t top;
};

struct EncoderDsp {
  // SADs of the 8x8 block at src (rows src_pitch apart) against the 8x8 blocks that start
  // at ref + i for i = 0..31 (rows ref_pitch apart), into sads[i]; returns the smallest of
  // sads[0..n-1] (1 <= n <= 32). Every row at ref must have kMotionRowBytes readable bytes.
  uint32_t (*motion_row)(const uint8_t* src, ptrdiff_t src_pitch, const uint8_t* ref, ptrdiff_t ref_pitch, int n,
                         uint16_t sads[32]);
  // Sum of absolute differences of two 64-byte blocks.
  uint32_t (*sad64)(const uint8_t* a, const uint8_t* b);
  // SAD of an 8x8 block shown enlarged (every sample over a 2x2 square) against a 16x16 one.
  uint32_t (*enlarged_sad)(const uint8_t s8[64], const uint8_t s16[256]);
  // Every sample of s as the nearer of lo and hi (hi on ties).
  void (*pattern_apply)(const uint8_t s[64], uint8_t lo, uint8_t hi, uint8_t out[64]);
  // Forward 8x8 transform of 64 samples (raster order; each first multiplied by 256), rows
  // then columns, exactly as ForwardDCT of transform_coding.h describes it.
  void (*forward_dct)(const int32_t samples[64], int32_t out[64]);
  // out[i] = clamp((coef[i] x mult[i] + 0x1FFFFFFF) >> 30, +-32767) with 64-bit products;
  // true when some AC value (i > 0) is not 0. Multipliers are below 2^31.
  bool (*quantize)(const int32_t coef[64], const int32_t mult[64], int16_t out[64]);
  // The lengths of a raster-order block.
  void (*ac_lengths)(const int16_t raster[64], CoefficientLengths* lengths);
  // quantize and ac_lengths of its result in one.
  bool (*quantize_lengths)(const int32_t coef[64], const int32_t mult[64], int16_t out[64],
                           CoefficientLengths* lengths);
  // The samples of s along run scan pattern pat into scan[0..63] (scan[64..79] = 0), and
  // every segment of that scan: spread[k][i] = largest minus smallest and median[k][i] =
  // the median (the middle value, or the two middle values' mean rounded down) of
  // scan[i..i+k], for k = 0..15 and i + k <= 63 (other entries are left unspecified).
  void (*run_segments)(const uint8_t s[64], int pat, uint8_t scan[80], uint8_t spread[16][64],
                       uint8_t median[16][64]);
  // For each run scan pattern p: 1 + the sum of absolute differences of successive samples
  // along the scan + the number of those differences that are not 0.
  void (*run_scores)(const uint8_t s[64], uint32_t scores[16]);
  // Sums of squared differences: of two 64-byte blocks, and of an 8x8 block shown enlarged
  // against a 16x16 one (as sad64 and enlarged_sad).
  uint32_t (*sse64)(const uint8_t* a, const uint8_t* b);
  uint32_t (*enlarged_sse)(const uint8_t s8[64], const uint8_t s16[256]);
  // Luma of n 32-bit pixels (bytes B, G, R, A): ((100 B + 516 G + 263 R) >> 10) + 16.
  void (*rgb_luma)(const uint8_t* pixels, uint32_t n, uint8_t* y);
  // Chroma of the 2x2 squares of two rows of w 32-bit pixels (a last odd column counts
  // twice), (w + 1) / 2 of each: with the sums R, G, B of a square,
  // cr = (450 R - 377 G - 73 B) / 4096 + 128 and cb = (450 B - 298 G - 152 R) / 4096 + 128,
  // the quotients rounded towards zero.
  void (*rgb_chroma)(const uint8_t* row0, const uint8_t* row1, uint32_t w, uint8_t* cr, uint8_t* cb);
  // The 16x16 area at src (rows pitch apart) reduced to 8x8: of each 2x2 square with
  // diagonals (tl, br) and (tr, bl), lo = max(min(tl, br), min(tr, bl)) and
  // hi = min(max(tl, br), max(tr, bl)) give (lo + hi) / 2.
  void (*reduce_area)(const uint8_t* src, ptrdiff_t pitch, uint8_t s8[64]);
  // The n (1 <= n <= 64) distinct keys, each below 2^31, in ascending order into out.
  void (*sort_keys)(const uint32_t* keys, int n, uint32_t* out);
};

// The table of a vector level (0 portable, 1 SSE2, 2 AVX2). Entries that a level has no
// own version of come from the level below. Null when the processor lacks the level.
const EncoderDsp* EncoderDspAt(int level);
// The table of the current video vector level.
const EncoderDsp& Dsp();

}  // namespace vell
