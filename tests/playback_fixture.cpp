// Fixtures for the playback tests.
#include "tests/playback_fixture.h"

#include <algorithm>

#include "foundation/container.h"
#include "tests/bitwriter.h"

namespace vtest {

using namespace vell;

namespace {

// Each r is a row of 8x8 blocks and c a block within it. Without a list every block is filled;
// with one, a block is filled only if it lies in a listed macroblock, otherwise it is skipped.
std::vector<uint8_t> Plane(uint32_t width, uint32_t rows, int kind, const std::vector<std::pair<uint32_t, uint32_t>>* mbs,
                           int value) {
  PlaneWriter w(width, rows);
  for (uint32_t r = 0; r < rows; ++r) {
    w.Row(r);
    for (uint32_t c = 0; c < width / 8; ++c) {
      bool fill = !mbs;
      if (mbs)
        for (const auto& m : *mbs)
          fill = fill || (kind == 1 ? (c / 2 == m.first && r / 2 == m.second) : (c == m.first && r == m.second));
      if (fill)
        w.Fill(value);
      else
        w.Skip();
    }
  }
  return w.Bytes();
}

std::vector<uint8_t> Video(uint32_t width, uint32_t height, const std::vector<std::pair<uint32_t, uint32_t>>* mbs,
                           int luma) {
  const PlaneGeometry g = ComputeGeometry(width, height);
  std::vector<uint8_t> p;
  // The luma plane comes first and is the only one appended with the true flag; the two chroma
  // planes follow, filled with 128.
  AppendPlane(p, Plane(g.luma_width8, g.luma_height8 / 8, 1, mbs, luma), true);
  for (int i = 0; i < 2; ++i) AppendPlane(p, Plane(g.chroma_width, g.chroma_height / 8, 2, mbs, 128), false);
  return p;
}

}  // namespace

std::vector<uint8_t> FillVideo(uint32_t width, uint32_t height, int luma) { return Video(width, height, nullptr, luma); }

std::vector<uint8_t> ChangedVideo(uint32_t width, uint32_t height, const std::vector<std::pair<uint32_t, uint32_t>>& mbs,
                                  int luma) {
  return Video(width, height, &mbs, luma);
}

VellFileSpec SoundFileSpec(uint32_t frames, std::vector<SoundTrackSpec>& tracks, uint32_t lead_blocks,
                           const std::vector<uint32_t>& keys) {
  VellFileSpec spec;
  spec.width = 32;
  spec.height = 32;
  spec.rate_numerator = 25;
  spec.rate_denominator = 1;
  for (SoundTrackSpec& t : tracks) {
    // Enough sound for the lead and one block per later frame.
    const uint32_t samples = (lead_blocks + frames) * (t.rate < 22050 ? 480 : t.rate < 44100 ? 960 : 1920);
    t.plan = TrackPlan{};
    t.plan.blocks = EncodeBlocks(Tone(t.rate, t.channels, samples), t.rate, t.channels, t.dct);
    // Frame 1 carries the lead blocks and every later frame one block; Spread then sets the
    // per-frame decoded sizes and coded bytes read below.
    t.plan.counts.assign(frames, 1);
    t.plan.counts[0] = lead_blocks;
    Spread(t.plan, frames);
    const uint32_t format = t.rate | (t.dct ? TRACK_DCT : TRACK_DFT) | (t.channels == 2 ? TRACK_STEREO : 0) |
                            (t.sixteen ? TRACK_16BIT : 0);
    spec.tracks.push_back({t.plan.max_decoded, format, t.id});
  }
  for (uint32_t k = 0; k < frames; ++k) {
    std::vector<uint8_t> packet;
    for (const SoundTrackSpec& t : tracks) AppendAudioPacket(packet, t.plan.decoded[k], t.plan.coded[k]);
    // `keys` holds 1-based frame numbers, hence k + 1.
    const bool key = std::find(keys.begin(), keys.end(), k + 1) != keys.end();
    const std::vector<uint8_t> video = key ? FillVideo(32, 32, k == 0 ? 100 : int((k + 1) % 200))
                                           : ChangedVideo(32, 32, {{k % 2, (k / 2) % 2}}, int((k + 1) % 200));
    packet.insert(packet.end(), video.begin(), video.end());
    // Each packet holds every track's audio in track order, followed by the video planes.
    spec.frames.push_back({packet, key});
  }
  return spec;
}

}  // namespace vtest
