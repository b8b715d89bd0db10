// The process-wide sound driver selection and the helpers both drivers share.
#include "playback/sound_driver.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "kepmem.h"

namespace vell {
namespace {

struct Selection {
  std::mutex mutex;
  SoundDriverFn driver = nullptr;
  void* parameter = nullptr;
  SoundTrackOpenFn track_open = nullptr;
  uint32_t streams_open = 0;
};

Selection& Selected() {
  static Selection s;
  return s;
}

}  // namespace

int SelectSoundDriver(SoundDriverFn driver, void* parameter) {
  Selection& s = Selected();
  std::lock_guard<std::mutex> g(s.mutex);
  // While streams are open, only a switch to a different driver is refused; selecting the same one
  // again is allowed.
  if (driver != s.driver && s.driver && s.streams_open) return 0;
  if (!driver) {
    s.driver = nullptr;
    s.parameter = nullptr;
    s.track_open = nullptr;
    return 0;
  }
  // A null open function leaves the previous selection in place and returns 0.
  SoundTrackOpenFn open = driver(parameter);
  if (!open) return 0;
  s.driver = driver;
  s.parameter = parameter;
  s.track_open = open;
  return 1;
}

SoundTrackOpenFn SelectedTrackOpen() {
  Selection& s = Selected();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.track_open;
}

// The drivers' per-track opens read the system they play through from here.
void* SelectedSoundParameter() {
  Selection& s = Selected();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.parameter;
}

void SoundStreamsOpened(int delta) {
  Selection& s = Selected();
  std::lock_guard<std::mutex> g(s.mutex);
  // Widening to int64 lets a negative delta subtract; the count is not clamped at zero.
  s.streams_open = uint32_t(int64_t(s.streams_open) + delta);
}

uint32_t SoundStreamsOpen() {
  Selection& s = Selected();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.streams_open;
}

bool PrepareTrackOpen(uint32_t rate, uint32_t bits, uint32_t channels, const SoundVideoInfo* video,
                      TrackOpenSetup* setup) {
  setup->system = static_cast<SoundSystem*>(SelectedSoundParameter());
  if (!setup->system || !rate || rate > 384000 || (bits != 8 && bits != 16) || (channels != 1 && channels != 2))
    return false;
  // Example: 44100 Hz, 16-bit stereo gives 176400 bytes per second.
  setup->bytes_per_second = rate * (bits / 8) * channels;
  // All ones stands for no known end, kept when there is no video or its rate numerator is 0.
  setup->total_bytes = ~uint64_t(0);
  if (video && video->rate_numerator)
    setup->total_bytes =
        uint64_t(setup->bytes_per_second) * video->frame_count * video->rate_denominator / video->rate_numerator;
  return true;
}

void InstallSoundStream(SoundStream* s, const SoundStream& operations, uint32_t request_size, uint32_t rate,
                        uint32_t bits, uint32_t channels, void* state) {
  *s = operations;  // its operations; every other field of the template is zero
  s->request_size = request_size;
  s->sample_rate = rate;
  s->bits = bits;
  s->channels = channels;
  s->driver_state = state;
}

uint32_t SoundNow(SoundSystem* system) {
  return system && system->now_ms ? system->now_ms(system) : KEPTimerRead();
}

void SoundSleep(SoundSystem* system, uint32_t ms) {
  if (system && system->sleep_ms)
    system->sleep_ms(system, ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ApplySoundGains(uint8_t* data, uint32_t bytes, uint32_t bits, uint32_t channels, uint32_t gain_left,
                     uint32_t gain_right) {
  // With one channel, i % 1 is always 0, so only the left gain is used.
  if (channels != 2) gain_right = gain_left;
  if (gain_left == 65536 && gain_right == 65536) return;
  const uint32_t gains[2] = {gain_left, gain_right};
  if (bits == 8) {
    for (uint32_t i = 0; i < bytes; ++i) {
      // In stereo, even samples take the left gain and odd ones the right.
      const int64_t v = (int64_t(data[i]) - 128) * gains[i % channels % 2];
      // Rounds half away from zero. Example: byte 200 at gain 32768: v = 72 × 32768, plus 32768,
      // divided by 65536 gives 36, and the result is 164.
      int64_t r = (v + (v >= 0 ? 32768 : -32768)) / 65536 + 128;
      data[i] = uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
    }
    return;
  }
  int16_t* s = reinterpret_cast<int16_t*>(data);
  for (uint32_t i = 0; i < bytes / 2; ++i) {
    const int64_t v = int64_t(s[i]) * gains[i % channels % 2];
    // The 16-bit path rounds the same way, then clamps to -32768..32767.
    int64_t r = (v + (v >= 0 ? 32768 : -32768)) / 65536;
    s[i] = int16_t(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
  }
}

// The sizes have floors, so that very low byte rates (a slow preset frame rate scales the
// sample rate down) still give usable buffers: a block of 32 bytes, a ring with room for a
// chunk beyond the safety gap.
uint32_t BlockDriverBlockSize(uint32_t bytes_per_second) {
  // Rounds a sixteenth of a second up to 32. Example: 176400 / 16 = 11025, which becomes 11040. A
  // byte rate below 16 gives 0, then 32.
  const uint32_t size = (bytes_per_second / 16 + 31) & ~31u;
  return size ? size : 32;
}

uint32_t BlockDriverPreroll(uint32_t bytes_per_second, uint64_t total_bytes) {
  // Half a second, rounded up to 32, but never more than the stream's total.
  const uint64_t half = (uint64_t(bytes_per_second) / 2 + 31) & ~uint64_t(31);
  return uint32_t(half < total_bytes ? half : total_bytes);
}

uint32_t RingDriverSize(uint32_t bytes_per_second) {
  // 600 ms rounded up to 1024. Example: 176400 gives 105840, which becomes 106496.
  const uint64_t size = (uint64_t(bytes_per_second) * 600 / 1000 + 1023) & ~uint64_t(1023);
  return uint32_t(size < 4096 ? 4096 : size);
}

uint32_t RingDriverChunk(uint32_t bytes_per_second) {
  // 50 ms rounded up to 256. Example: 176400 gives 8820, which becomes 8960.
  const uint64_t chunk = (uint64_t(bytes_per_second) * 50 / 1000 + 255) & ~uint64_t(255);
  return uint32_t(chunk ? chunk : 256);
}

int32_t RingAttenuation(uint32_t index) {
  static const auto table = [] {
    struct T {
      int32_t v[128];
    } t;
    t.v[0] = -10000;
    // Entry 127 is 0 and entry 64 about -595; entry 0 is set apart because log10(0) is undefined.
    for (int i = 1; i < 128; ++i) t.v[i] = int32_t(std::lround(2000.0 * std::log10(i / 127.0)));
    return t;
  }();
  return table.v[index < 128 ? index : 127];
}

int32_t RingVolumeLevel(uint32_t volume) {
  if (volume > 32767) volume = 32767;
  // Example: volume 16384 gives index 63, level about -609.
  return RingAttenuation(volume * 127 / 32767);
}

int32_t RingPanLevel(uint32_t pan) {
  if (pan > 65536) return 10000;
  // Pan 0..65536 maps to 0..127 with rounding; 32768 gives 64, the centre.
  const uint32_t q = uint32_t((uint64_t(pan) * 127 + 32768) / 65536);
  int32_t level;
  if (q < 64)
    level = RingAttenuation(2 * q);
  else if (q == 64)
    level = 0;
  else
    level = -RingAttenuation(2 * (127 - q));
  // Levels within ±24 snap to 0. Example: q = 63 gives -7, which becomes 0.
  return level > -25 && level < 25 ? 0 : level;
}

uint32_t BlockDeviceVolume(uint32_t volume, uint32_t pan) {
  uint64_t left = volume, right = volume;
  // Example: pan 49152 gives left = volume × 16384 / 32769, about half, while right stays full.
  if (pan > 32767)
    left = uint64_t(volume) * (65536 - (pan > 65536 ? 65536 : pan)) / 32769;
  else
    right = uint64_t(volume) * pan / 32767;
  // Left goes in the low 16 bits and right in the high 16; the masks drop any bits above 16.
  return uint32_t(left & 0xFFFF) | uint32_t(right & 0xFFFF) << 16;
}

}  // namespace vell
