// Test fixtures for sound: tones, the audio encoder's blocks for them, those blocks spread
// over the frames of a Vell file, and what one decoder run makes of them.
#pragma once

#include <cstdint>
#include <vector>

namespace vtest {

// One coded block and the PCM bytes it stands for.
struct Block {
  std::vector<uint8_t> coded;
  uint32_t consumed;
};

// `frames` sample frames of a tone per channel (500 Hz, 800 Hz, ...), 16-bit interleaved.
std::vector<int16_t> Tone(uint32_t rate, uint32_t channels, uint32_t frames);

// The audio encoder's blocks for 16-bit PCM.
std::vector<Block> EncodeBlocks(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t channels, bool dct);

// The blocks of a track spread over the frames: frame k takes counts[k % counts.size()]
// blocks (the rest go to the last frame).
struct TrackPlan {
  std::vector<Block> blocks;
  std::vector<uint32_t> counts;
  std::vector<std::vector<uint8_t>> coded;  // per frame
  std::vector<uint32_t> decoded;            // per frame
  uint32_t max_decoded = 0;
};
void Spread(TrackPlan& t, uint32_t frames);

// What a fresh decoder makes of all the blocks in one go.
std::vector<int16_t> ReferencePcm(const TrackPlan& t, uint32_t rate, uint32_t channels, bool dct);

}  // namespace vtest
