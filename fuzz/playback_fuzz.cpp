// Fuzzes the playback engine on files with sound tracks: the input chooses the track table
// (formats, ring sizes, ids) and every frame's audio packets (real coded blocks, noise,
// empty, sizes that run past the frame, absurd decoded sizes) and video (real planes or
// noise), then the file plays through DecodeFrame, CopyFrame, GetChangedRects, NextFrame,
// GotoFrame, pause and sound on/off on the block or ring driver over a fake device that
// pulls when the input says so.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "decoder/playback.h"
#include "fuzz/fuzz_input.h"
#include "playback/sound_driver.h"
#include "tests/fake_sound.h"
#include "tests/playback_fixture.h"

using namespace vell;

namespace {

using vfuzz::Source;

constexpr uint32_t kRates[] = {8000, 11025, 22050, 44100, 1, 65535};

// Real coded blocks per (rate, channels, kind), made once: 6 blocks of a tone.
const std::vector<vtest::Block>& Blocks(uint32_t rate, uint32_t channels, bool dct) {
  static std::map<uint32_t, std::vector<vtest::Block>> cache;
  const uint32_t key = rate * 4 + (channels - 1) * 2 + (dct ? 1 : 0);
  auto it = cache.find(key);
  if (it == cache.end()) {
    const uint32_t samples = 6 * (rate < 22050 ? 480 : rate < 44100 ? 960 : 1920);
    it = cache.emplace(key, vtest::EncodeBlocks(vtest::Tone(rate, channels, samples), rate, channels, dct)).first;
  }
  return it->second;
}

void Append(std::vector<uint8_t>& p, const std::vector<uint8_t>& bytes) { p.insert(p.end(), bytes.begin(), bytes.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source src{data, size};
  const uint32_t mode = src.Next();
  vtest::FakeSound fake;
  if (SelectSoundDriver((mode & 1) ? RingSoundDriver : BlockSoundDriver, fake.system()) != 1) return 0;

  vtest::VellFileSpec spec;
  spec.width = 16 + 8 * (src.Next() % 6);
  spec.height = 16 + 8 * (src.Next() % 4);
  spec.rate_numerator = 1 + src.Next() % 60;
  spec.video_flags = (mode & 2) ? VIDEO_GRAYSCALE : 0;
  const uint32_t tracks = 1 + src.Next() % 3;
  struct Track {
    uint32_t rate, channels;
    bool dct, decodable;
  };
  std::vector<Track> t(tracks);
  for (uint32_t i = 0; i < tracks; ++i) {
    const uint32_t f = src.Next();
    t[i].rate = kRates[f % 6];
    t[i].channels = (f & 8) ? 2 : 1;
    t[i].dct = f & 16;
    t[i].decodable = !(f & 32);
    uint32_t format = t[i].rate | (t[i].channels == 2 ? TRACK_STEREO : 0) | ((f & 64) ? TRACK_16BIT : 0);
    if (t[i].decodable) format |= t[i].dct ? TRACK_DCT : TRACK_DFT;
    const uint32_t sizes[] = {0, 256, 4000, 40000, 0xFFFFFF00u, src.Word() % 100000};
    spec.tracks.push_back({sizes[src.Next() % 6], format, src.Next() % 3});
  }

  const uint32_t frames = 1 + src.Next() % 12;
  for (uint32_t k = 0; k < frames; ++k) {
    std::vector<uint8_t> packet;
    for (uint32_t i = 0; i < tracks; ++i) {
      switch (src.Next() % 5) {
        case 0:  // no sound
          vtest::AppendAudioPacket(packet, 0, {});
          break;
        case 1: {  // real blocks, with the decoded size they stand for or a damaged one
          // Odd rates get blocks coded at 22050 Hz: a mismatch the decoder must survive.
          const uint32_t coded_rate = t[i].rate >= 8000 && t[i].rate <= 44100 ? t[i].rate : 22050;
          const auto& blocks = Blocks(coded_rate, t[i].channels, t[i].dct);
          std::vector<uint8_t> coded;
          uint32_t decoded = 0;
          const uint32_t n = 1 + src.Next() % 3, first = src.Next() % blocks.size();
          for (uint32_t b = 0; b < n && first + b < blocks.size(); ++b) {
            Append(coded, blocks[first + b].coded);
            decoded += blocks[first + b].consumed;
          }
          vtest::AppendAudioPacket(packet, (src.Next() & 7) ? decoded : src.Word(), coded);
          break;
        }
        case 2: {  // noise
          std::vector<uint8_t> coded(src.Next() * 4);
          for (uint8_t& b : coded) b = uint8_t(src.Next());
          vtest::AppendAudioPacket(packet, src.Word() % 200000, coded);
          break;
        }
        case 3:  // a size that runs past the frame
          vtest::AppendWord(packet, src.Word());
          break;
        default:
          vtest::AppendAudioPacket(packet, src.Next() * 2, {});
      }
    }
    if (src.Next() & 1) {
      Append(packet, k == 0 ? vtest::FillVideo(spec.width, spec.height, int(src.Next()))
                            : vtest::ChangedVideo(spec.width, spec.height, {{src.Next() % 4, src.Next() % 3}},
                                                  int(src.Next())));
    } else {
      std::vector<uint8_t> noise(src.Next() * 4);
      for (uint8_t& b : noise) b = uint8_t(src.Next());
      vtest::AppendPlane(packet, noise, true);
    }
    spec.frames.push_back({packet, k == 0 || (src.Next() & 3) == 0});
  }
  const std::vector<uint8_t> image = vtest::BuildVell(spec);

  uint32_t ids[3] = {0, 1, 2};
  PresetTracks(1 + src.Next() % 3, ids);
  const uint32_t flags = OPEN_PRESET_TRACKS | ((mode & 4) ? OPEN_NEVER_SKIP : 0) | ((mode & 8) ? OPEN_ALPHA : 0) |
                         (uint32_t(src.Next() % 8) << OPEN_SCALE_SHIFT);
  if (mode & 16) PresetFrameRate(0, 0);
  DecoderHandle* h = DecoderOpenMemory(image.data(), image.size(), flags | ((mode & 16) ? OPEN_PRESET_RATE : 0));
  if (!h) {
    SelectSoundDriver(nullptr, nullptr);
    return 0;
  }
  TaskLock(&h->sound_task);  // the sound thread stays out: only these calls service the sound
  // Room for every format: YV12 puts its chroma planes below the luma rows.
  std::vector<uint8_t> screen(size_t(h->width) * h->height * 8);
  for (uint32_t step = 0; step < 3 * frames; ++step) {
    const uint32_t action = src.Next();
    ShouldWait(h);
    DecodeFrame(h);
    CopyFrame(h, screen.data(), int32_t(h->width * 4), int32_t(h->height), 0, 0,
              (action & 1) ? 3u : (action & 0x8000000Fu));
    GetChangedRects(h, (action & 2) ? RECTS_BOUNDING : 0);
    for (size_t d = 0; d < fake.device_count(); ++d) fake.Pull(fake.device(d), src.Next() * 64);
    fake.now += src.Next();
    if ((action & 0x30) == 0x30) SetPaused(h, int(step & 1));
    if ((action & 0xC0) == 0xC0) SetSoundOn(h, int(step & 1));
    if ((action & 0x0C) == 0x0C) GotoFrame(h, src.Next() % (frames + 2), src.Next() % 4);
    NextFrame(h);
  }
  SetPaused(h, 0);
  SetSoundOn(h, 1);
  SoundPending(h);
  TaskUnlock(&h->sound_task);
  DecoderClose(h);
  SelectSoundDriver(nullptr, nullptr);
  return 0;
}
