// The per-block rate-distortion record shared by the plane analysis and the allocator.
#pragma once

#include <cstdint>

#include "decoder/tables.h"

namespace vell {

constexpr int kMaxPoints = 32;

// The encoder's marker for "keep the four 8x8 blocks" beside the bitstream's block types.
constexpr uint8_t BLOCK_KEEP = 15;

// Rates are in 1/256 bit; distortions are sums of absolute differences. Points are kept in
// order of increasing rate and decreasing distortion.
struct BlockRecord {
  int32_t alloc_step;
  uint8_t chosen;
  uint8_t count;
  int8_t motion_x;
  int8_t motion_y;
  uint8_t types[kMaxPoints];
  uint16_t params[kMaxPoints];
  int32_t rates[kMaxPoints];
  uint32_t distortions[kMaxPoints];
  uint32_t final_param;
  int32_t final_rate;
  uint32_t final_distortion;
  uint32_t final_type;
};

}  // namespace vell
