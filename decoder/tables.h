// Constant tables of the video bitstream, shared by the decoder and the encoder's
// reconstruction: the sixteen prefix code sets, the coefficient scan, the run scan
// patterns, the two quantizer table sets and the bundle buffer sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vell {

// ---------------------------------------------------------------------------------------
// Prefix code sets. Each set codes 16 positions. kCodeSetCodes[s][p] holds the code of
// position p with the first bit of the stream in bit 0; kCodeSetLengths[s][p] its length.
constexpr int kCodeSetCount = 16;
extern const uint8_t kCodeSetLengths[kCodeSetCount][16];
extern const uint8_t kCodeSetCodes[kCodeSetCount][16];
extern const uint8_t kCodeSetMaxLength[kCodeSetCount];

// Decoding tables: for set s, kCodeSetLookup[s] has 1 << kCodeSetMaxLength[s] bytes,
// indexed by the next max-length bits of the stream (first bit in bit 0); each byte is
// (code length << 4) | position. Built once at start-up from the code lists above.
const uint8_t* CodeSetLookup(int set);

// ---------------------------------------------------------------------------------------
// Coefficient scan: scan index k addresses raster position kCoefficientScan[k]
// (row * 8 + column). Positions come in horizontally adjacent pairs.
extern const uint8_t kCoefficientScan[64];

// Run block scan patterns: kRunPatterns[p][i] is the raster position that the i-th
// value of a run block with pattern p fills.
extern const uint8_t kRunPatterns[16][64];

// ---------------------------------------------------------------------------------------
// Quantizer tables: 16 tables (quantizer index 0..15) of 64 dequantization multipliers
// in raster order, 16.16-style fixed point. Built once, exactly, on first use.
const int32_t* IntraQuantTable(int q);  // 64 entries
const int32_t* InterQuantTable(int q);  // 64 entries

// Base matrices in sixteenths (raster order) and the quantizer scale factors, exposed so
// that an encoder can derive its own multipliers from the same numbers.
extern const uint8_t kIntraBaseMatrix[64];
extern const uint8_t kInterBaseMatrix[64];
extern const double kQuantScale[16];

// ---------------------------------------------------------------------------------------
// Block type codes of the block-type and sub-block-type bundles.
enum BlockType : uint8_t {
  BLOCK_SKIP = 0,
  BLOCK_SCALED = 1,
  BLOCK_MOTION = 2,
  BLOCK_RUN = 3,
  BLOCK_RESIDUE = 4,
  BLOCK_INTRA = 5,
  BLOCK_FILL = 6,
  BLOCK_INTER = 7,
  BLOCK_PATTERN = 8,
  BLOCK_RAW = 9,
};

// ---------------------------------------------------------------------------------------
// The nine bundles of a plane, in stream order.
enum BundleIndex : int {
  BUNDLE_BLOCK_TYPES = 0,
  BUNDLE_SUB_TYPES = 1,
  BUNDLE_COLOURS = 2,
  BUNDLE_PATTERNS = 3,
  BUNDLE_X_OFFSETS = 4,
  BUNDLE_Y_OFFSETS = 5,
  BUNDLE_INTRA_DC = 6,
  BUNDLE_INTER_DC = 7,
  BUNDLE_RUNS = 8,
  BUNDLE_COUNT = 9,
  BUNDLE_SUB_BLOCK_TYPES = BUNDLE_SUB_TYPES,  // the same bundle, by its long name
};
constexpr int kBundleCount = BUNDLE_COUNT;

// Values per 8x8 block that each bundle may carry (the P of the count field rule).
extern const uint32_t kBundleValuesPerBlock[kBundleCount];

// Byte size of bundle buffer `index` for a plane set whose widest plane (the luma plane)
// has pitch `luma_pitch`. The DC bundles hold 16-bit values.
uint32_t BundleBufferSize(int index, uint32_t luma_pitch);
// Element size in bytes of a bundle's values (2 for the DC bundles, 1 for the rest).
inline uint32_t BundleElementSize(int index) {
  return (index == BUNDLE_INTRA_DC || index == BUNDLE_INTER_DC) ? 2u : 1u;
}

// Width in bits of a bundle's count field for a plane of `plane_width` decoded pixels:
// significant bits of 511 + B * P, B = width / 8 (half the width for sub-block types),
// at most 15.
int BundleCountWidth(int index, uint32_t plane_width);

}  // namespace vell
