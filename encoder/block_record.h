// The per-block rate-distortion record shared by the plane analysis and the allocator.
#pragma once

#include <cstdint>

namespace vell {

constexpr int kMaxPoints = 32;

// Block type codes of the video bitstream, plus the encoder's "keep the four 8x8 blocks".
enum BlockType : uint8_t {
  BT_SKIP = 0,
  BT_SCALED = 1,
  BT_MOTION = 2,
  BT_RUN = 3,
  BT_RESIDUE = 4,
  BT_INTRA = 5,
  BT_FILL = 6,
  BT_INTER = 7,
  BT_PATTERN = 8,
  BT_RAW = 9,
  BT_KEEP = 15,
};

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
