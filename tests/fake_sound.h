// A fake sound system for the driver and decoder tests: devices that pull only when the
// test asks them to, and a clock that moves only when the test (or a driver's sleep)
// moves it.
//
//   vtest::FakeSound fake;
//   SelectSoundDriver(BlockSoundDriver, fake.system());
//   ... open a stream or a video ...
//   std::vector<uint8_t> out = fake.Pull(fake.device(0), 4096);  // what the device plays
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "playback/sound_device.h"

namespace vtest {

// A device's state may be read on a test's own device thread while a driver changes it.
struct FakeDevice {
  uint32_t rate = 0, bits = 0, channels = 0;
  vell::SoundPullFn pull = nullptr;
  void* context = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> closed{false};
  std::atomic<uint32_t> run_calls{0};
  std::vector<uint8_t> played;  // every byte the device has played, silence included
};

class FakeSound {
 public:
  FakeSound();
  ~FakeSound();
  vell::SoundSystem* system() { return &system_; }

  uint32_t now = 1000;        // the drivers' clock (ms)
  bool fail_open = false;     // devices cannot be opened
  bool available = true;

  size_t device_count() const { return devices_.size(); }
  FakeDevice* device(size_t i) { return devices_[i].get(); }
  FakeDevice* last() { return devices_.empty() ? nullptr : devices_.back().get(); }

  // Plays `bytes` bytes as the device's thread would: through its driver while it runs,
  // silence while it is stopped. Returns them (and appends them to `played`). One thread
  // at a time pulls a device.
  std::vector<uint8_t> Pull(FakeDevice* d, uint32_t bytes);

  // The system's open (devices are kept, closed, until the fake goes, so that tests can
  // look at what they played).
  FakeDevice* OpenDevice(uint32_t rate, uint32_t bits, uint32_t channels, vell::SoundPullFn pull, void* context);

 private:
  vell::SoundSystem system_;
  std::vector<std::unique_ptr<FakeDevice>> devices_;
};

}  // namespace vtest
