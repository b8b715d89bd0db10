// SDL2 audio devices under the sound drivers.
#include "playback/sound_device_sdl.h"

#include <SDL.h>

#include <cstdio>

#include "kepmem.h"
#include "playback/sound_driver.h"

namespace vell {

// Passed to SDL as userdata, so the callback reaches the driver's pull and context through this
// record.
struct SoundDevice {
  SDL_AudioDeviceID id;
  SoundPullFn pull;
  void* context;
};

namespace {

// Runs on SDL's audio thread; len is the byte count SDL wants filled, passed on unchanged.
void Callback(void* userdata, Uint8* stream, int len) {
  SoundDevice* d = static_cast<SoundDevice*>(userdata);
  d->pull(d->context, stream, uint32_t(len));
}

// Samples per callback: the largest power of two that lasts at most 25 ms (at least 256).
Uint16 CallbackSamples(uint32_t rate) {
  uint32_t samples = 256;
  while (samples < 4096 && uint64_t(samples) * 2 * 40 <= rate) samples *= 2;
  return Uint16(samples);
}

SoundDevice* Open(SoundSystem*, uint32_t rate, uint32_t bits, uint32_t channels, SoundPullFn pull, void* context) {
  // Each open takes its own reference on the audio subsystem, released in Close or on each failure
  // path below.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
  SoundDevice* d = static_cast<SoundDevice*>(kepmalloc(sizeof(SoundDevice)));
  if (!d) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  d->pull = pull;
  d->context = context;
  SDL_AudioSpec want{}, have{};
  want.freq = int(rate);
  want.format = bits == 8 ? AUDIO_U8 : AUDIO_S16SYS;
  want.channels = Uint8(channels);
  want.samples = CallbackSamples(rate);
  want.callback = Callback;
  want.userdata = d;
  // No changes allowed: SDL converts to what the backend needs.
  d->id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (d->id == 0) {
    kepfree(d);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  return d;
}

// SDL pauses on 1, so on maps to 0.
void RunDevice(SoundDevice* d, int on) { SDL_PauseAudioDevice(d->id, on ? 0 : 1); }

void Close(SoundDevice* d) {
  if (!d) return;
  // The device is closed before its record is freed, because the callback reads the record.
  SDL_CloseAudioDevice(d->id);
  kepfree(d);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// Initialising and releasing at once leaves SDL's reference count unchanged.
int Available(SoundSystem*) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return 1;
}

// now_ms and sleep_ms are null, so SoundNow and SoundSleep use the timer and a real sleep.
SoundSystem g_system = {Open, RunDevice, Close, Available, nullptr, nullptr, nullptr};

}  // namespace

SoundSystem* SdlSoundSystem() { return &g_system; }

const char* SdlAudioBackend() {
  // Static, so the returned text is overwritten by the next call.
  static char text[256];
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    std::snprintf(text, sizeof text, "SDL audio is not available: %s", SDL_GetError());
    return text;
  }
  const char* name = SDL_GetCurrentAudioDriver();
  std::snprintf(text, sizeof text, "%s", name ? name : "none");
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return text;
}

int SelectSdlSoundDriver(bool block_driver) {
  return SelectSoundDriver(block_driver ? BlockSoundDriver : RingSoundDriver, SdlSoundSystem());
}

}  // namespace vell
