// Sound fixtures for the tests.
#include "tests/audio_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_decoder.h"
#include "audio/audio_encoder.h"

namespace vtest {

using namespace vell;

// Each channel c gets a sine at 500 + 300c Hz with a peak of 8000, well inside the 16-bit range.
// The conversion truncates toward zero, and channel c of sample frame i sits at index i * channels
// + c.
std::vector<int16_t> Tone(uint32_t rate, uint32_t channels, uint32_t frames) {
  std::vector<int16_t> s(size_t(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c)
      s[size_t(i) * channels + c] = int16_t(8000 * std::sin(2 * M_PI * (500 + 300 * c) * i / rate));
  return s;
}

// Feeds the PCM in pieces of the size the encoder asks for and keeps one Block per encode call.
// Calls continue until the consumed counts cover every input byte. Once the input is used up, got
// is 0 and nothing new is copied.
std::vector<Block> EncodeBlocks(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t channels, bool dct) {
  AudioEncoder* e = AudioEncoderCreate(rate, channels, dct);
  std::vector<Block> blocks;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(pcm.data());
  const uint32_t total = uint32_t(pcm.size() * 2);
  uint32_t fed = 0, done = 0;
  while (done < total) {
    uint32_t wanted, bytes, consumed;
    uint8_t* in = AudioEncoderInput(e, &wanted);
    const uint32_t got = std::min(wanted, total - fed);
    std::memcpy(in, src + fed, got);
    fed += got;
    const uint8_t* p = AudioEncoderEncode(e, 2, got, &bytes, &consumed);
    // Clamped so that the blocks' consumed counts add up to exactly the input's byte count, even
    // if the last block reports more than was left.
    consumed = std::min(consumed, total - done);
    done += consumed;
    blocks.push_back({std::vector<uint8_t>(p, p + bytes), consumed});
  }
  AudioEncoderFree(e);
  return blocks;
}

// Frame k takes counts[k % counts.size()] blocks, but no more than remain, and the last frame
// takes all the rest. For example, 7 blocks with counts {2, 0} over 3 frames give 2, 0 and 5
// blocks. Results are appended to t.coded and t.decoded, and max_decoded keeps the largest
// per-frame byte count.
void Spread(TrackPlan& t, uint32_t frames) {
  size_t next = 0;
  for (uint32_t k = 0; k < frames; ++k) {
    uint32_t n = k + 1 == frames ? uint32_t(t.blocks.size() - next) : std::min<uint32_t>(t.counts[k % t.counts.size()], uint32_t(t.blocks.size() - next));
    std::vector<uint8_t> coded;
    uint32_t decoded = 0;
    for (uint32_t i = 0; i < n; ++i, ++next) {
      coded.insert(coded.end(), t.blocks[next].coded.begin(), t.blocks[next].coded.end());
      decoded += t.blocks[next].consumed;
    }
    t.coded.push_back(coded);
    t.decoded.push_back(decoded);
    t.max_decoded = std::max(t.max_decoded, decoded);
  }
}

std::vector<int16_t> ReferencePcm(const TrackPlan& t, uint32_t rate, uint32_t channels, bool dct) {
  std::vector<uint8_t> all;
  uint32_t total = 0;
  for (const Block& b : t.blocks) {
    all.insert(all.end(), b.coded.begin(), b.coded.end());
    total += b.consumed;
  }
  AudioDecoder* d = AudioDecoderOpen(rate, channels, dct);
  std::vector<int16_t> pcm(total / 2);
  AudioDecodePacketTo(d, all.data(), uint32_t(all.size()), total, pcm.data(), total);
  AudioDecoderClose(d);
  return pcm;
}

}  // namespace vtest
