// The fake sound system of the tests.
#include "tests/fake_sound.h"

namespace vtest {
namespace {

// Self recovers the FakeSound from the system's context field, which the constructor sets to this.
// Dev casts an opaque device handle back to the FakeDevice that Open handed out.
FakeSound* Self(vell::SoundSystem* s) { return static_cast<FakeSound*>(s->context); }
FakeDevice* Dev(vell::SoundDevice* d) { return reinterpret_cast<FakeDevice*>(d); }

vell::SoundDevice* Open(vell::SoundSystem* s, uint32_t rate, uint32_t bits, uint32_t channels, vell::SoundPullFn pull,
                        void* context) {
  // OpenDevice returns nullptr while fail_open is set, so the driver sees a failed open.
  return reinterpret_cast<vell::SoundDevice*>(Self(s)->OpenDevice(rate, bits, channels, pull, context));
}
// Each call is counted, repeats included, and any nonzero on starts the device.
void Run(vell::SoundDevice* d, int on) {
  Dev(d)->running = on != 0;
  Dev(d)->run_calls++;
}
// A closed device stays in the fake's list so a test can still read what it played.
void Close(vell::SoundDevice* d) {
  if (!d) return;
  Dev(d)->running = false;
  Dev(d)->closed = true;
}
int Available(vell::SoundSystem* s) { return Self(s)->available ? 1 : 0; }
uint32_t Now(vell::SoundSystem* s) { return Self(s)->now; }
// Sleeping only advances the fake clock, so a driver's wait returns at once with time moved by
// exactly ms.
void Sleep(vell::SoundSystem* s, uint32_t ms) { Self(s)->now += ms; }

}  // namespace

// The braces fill SoundSystem's fields in declaration order, so this order must match that
// struct's.
FakeSound::FakeSound() { system_ = {Open, Run, Close, Available, Now, Sleep, this}; }

FakeSound::~FakeSound() = default;

FakeDevice* FakeSound::OpenDevice(uint32_t rate, uint32_t bits, uint32_t channels, vell::SoundPullFn pull,
                                  void* context) {
  if (fail_open) return nullptr;
  auto d = std::make_unique<FakeDevice>();
  d->rate = rate;
  d->bits = bits;
  d->channels = channels;
  d->pull = pull;
  d->context = context;
  devices_.push_back(std::move(d));
  return devices_.back().get();
}

std::vector<uint8_t> FakeSound::Pull(FakeDevice* d, uint32_t bytes) {
  // Silence is 128 for 8-bit samples and 0 for any other width. The driver fills the buffer only
  // while the device runs and is not closed. Silence is still appended to played.
  std::vector<uint8_t> out(bytes, d->bits == 8 ? 128 : 0);
  if (bytes && d->running && !d->closed) d->pull(d->context, out.data(), bytes);
  d->played.insert(d->played.end(), out.begin(), out.end());
  return out;
}

}  // namespace vtest
