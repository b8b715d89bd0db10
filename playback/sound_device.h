// The small device interface under the sound drivers: a sound system opens devices, and a
// device plays one stream of PCM in one format by pulling bytes from its driver on a thread
// of its own. The drivers (playback/sound_driver.h) keep all their logic above this table,
// so tests drive them with a fake system and a clock of their own, and the programs use
// the SDL2 system (playback/sound_device_sdl.h).
#pragma once

#include <cstdint>

namespace vell {

struct SoundDevice;  // one open device; the system's own record

// Fills `size` bytes of output at `out`; called on the device's thread while the device
// runs. It must write every byte (silence where it has nothing to play).
using SoundPullFn = void (*)(void* context, uint8_t* out, uint32_t size);

struct SoundSystem {
  // Opens a device for PCM of `rate` Hz, `bits` 8 (unsigned) or 16 (signed, native byte
  // order) and 1 or 2 interleaved channels, pulling through `pull`. The device starts
  // stopped. Returns null when no device can be opened.
  SoundDevice* (*open)(SoundSystem* system, uint32_t rate, uint32_t bits, uint32_t channels, SoundPullFn pull,
                       void* context);
  // 1: the device pulls and plays; 0: it stops pulling. When run(0) returns, no pull is
  // running. Never called with the driver's own lock held (a pull may be waiting for it).
  void (*run)(SoundDevice* device, int on);
  // Stops and frees the device; when it returns no pull is running or will run.
  void (*close)(SoundDevice* device);
  // Non-zero when devices can be opened at all (a driver selection checks it once).
  int (*available)(SoundSystem* system);
  // The drivers' clock in milliseconds and a short sleep; null means KEPTimerRead and a
  // real sleep.
  uint32_t (*now_ms)(SoundSystem* system);
  void (*sleep_ms)(SoundSystem* system, uint32_t ms);
  void* context;  // the system's own state
};

// The clock and sleep of a system (with the defaults for null entries).
uint32_t SoundNow(SoundSystem* system);
void SoundSleep(SoundSystem* system, uint32_t ms);

// Applies per-channel gains to PCM in place: `gain_left` and `gain_right` are 16.16 fixed
// point (65536 leaves a channel unchanged, 0 silences it); 16-bit samples are signed,
// 8-bit samples unsigned around 128. Mono data takes the left gain. Results are rounded
// and clamped to the sample range.
void ApplySoundGains(uint8_t* data, uint32_t bytes, uint32_t bits, uint32_t channels, uint32_t gain_left,
                     uint32_t gain_right);

// The silence byte of a sample size: 128 for 8-bit, 0 for 16-bit.
inline uint8_t SilenceByte(uint32_t bits) { return bits == 8 ? 128 : 0; }

}  // namespace vell
