// The ring sound driver: a 0.6 s ring that the device plays around and around from its play
// position, while the stream writes ahead of it in chunks of at least 50 ms. Each byte the
// device has played is cleared to silence, so a device that overtakes the written sound
// plays silence, never old sound. When the free space reaches 90 % of the ring (the sound
// is about to run out) or the stream went 540 ms without being serviced, the stream
// resynchronises: it reports `starved` and puts half a ring of silence after the sound the
// device still has to play, continuing its writes behind that silence.
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "kepmem.h"
#include "playback/read_buffer.h"
#include "playback/sound_driver.h"

namespace vell {
namespace {

constexpr uint32_t kMaxSpeakers = 8;
constexpr uint32_t kStartPollLimitMs = 1000;  // give up waiting for a device that never moves

struct RingStream {
  SoundSystem* system;
  SoundDevice* device;
  uint32_t bits, channels;
  uint32_t size, chunk, resync_limit, preroll;
  uint8_t* ring;
  uint8_t* staging;  // what `lock` hands out; `unlock` copies it into the ring

  // Shared with the device thread, under `mutex`.
  std::mutex mutex;
  uint32_t play_pos;   // where the device reads next
  uint64_t played;     // bytes the play position has advanced since the stream came on
  uint64_t real_end;   // `played` value at which the last written sound will have played
  uint32_t gain_left, gain_right;

  // Owner side (the sound service and the owner never run at once).
  uint32_t write_pos;
  uint32_t remembered;       // bytes to write before the next free-space reading
  uint32_t preroll_written;
  bool playing, paused, on, running;
  uint32_t last_check;       // time of the last `ready` while playing
  uint32_t last_play_reading, last_write_reading;
  uint32_t volume, pan;
  uint32_t speakers[kMaxSpeakers], speaker_levels[kMaxSpeakers], speaker_count;
};

RingStream* Of(SoundStream* s) { return static_cast<RingStream*>(s->driver_state); }

uint32_t Distance(const RingStream* r, uint32_t from, uint32_t to) { return (to + r->size - from) % r->size; }

void Pull(void* context, uint8_t* out, uint32_t size) {
  if (!size) return;
  RingStream* r = static_cast<RingStream*>(context);
  uint32_t gain_left, gain_right;
  {
    std::lock_guard<std::mutex> g(r->mutex);
    const uint8_t silence = SilenceByte(r->bits);
    uint32_t done = 0;
    while (done < size) {
      uint32_t piece = r->size - r->play_pos;
      if (piece > size - done) piece = size - done;
      std::memcpy(out + done, r->ring + r->play_pos, piece);
      std::memset(r->ring + r->play_pos, silence, piece);
      r->play_pos = (r->play_pos + piece) % r->size;
      done += piece;
    }
    r->played += size;
    gain_left = r->gain_left;
    gain_right = r->gain_right;
  }
  ApplySoundGains(out, size, r->bits, r->channels, gain_left, gain_right);
}

uint32_t PlayPosition(RingStream* r) {
  std::lock_guard<std::mutex> g(r->mutex);
  return r->play_pos;
}

void Run(RingStream* r, bool on) {
  if (!r->device) return;
  r->system->run(r->device, on ? 1 : 0);
  r->running = on;
}

// Starts the device and waits until its play position lies in the first write chunk,
// starting it again whenever it has not moved for 50 ms.
void StartPlayback(RingStream* r) {
  r->playing = true;
  Run(r, true);
  uint32_t pos = PlayPosition(r);
  const uint32_t t0 = SoundNow(r->system);
  uint32_t moved_at = t0;
  while (pos >= r->chunk) {
    const uint32_t now = SoundNow(r->system);
    if (now - t0 > kStartPollLimitMs) break;
    if (now - moved_at > 50) {
      Run(r, true);
      moved_at = now;
    }
    SoundSleep(r->system, 1);
    const uint32_t p = PlayPosition(r);
    if (p != pos) moved_at = SoundNow(r->system);
    pos = p;
  }
  r->last_check = SoundNow(r->system);
  r->last_play_reading = r->last_write_reading = PlayPosition(r);
}

// Half a ring of silence after the sound the device still has to play; the stream writes
// on behind it.
void Resynchronise(SoundStream* s, RingStream* r) {
  AtomicSet(s->starved, 1u);
  std::lock_guard<std::mutex> g(r->mutex);
  const uint64_t pending = r->real_end > r->played ? r->real_end - r->played : 0;
  const uint32_t ahead = pending < r->size ? uint32_t(pending) : r->size;
  const uint32_t start = (r->play_pos + ahead) % r->size;
  uint32_t length = r->size / 2;
  if (uint64_t(ahead) + length + kRingSafetyGap > r->size)
    length = r->size > ahead + kRingSafetyGap ? (r->size - ahead - kRingSafetyGap) & ~3u : 0;
  for (uint32_t i = 0; i < length;) {
    const uint32_t at = (start + i) % r->size;
    uint32_t piece = r->size - at;
    if (piece > length - i) piece = length - i;
    std::memset(r->ring + at, SilenceByte(r->bits), piece);
    i += piece;
  }
  r->write_pos = (start + length) % r->size;
  r->remembered = 0;
}

int Ready(SoundStream* s) {
  RingStream* r = Of(s);
  if (r->paused || !r->on) return 0;
  if (!r->playing) return 1;  // pre-rolling: write until the pre-roll amount is in
  // The device's write position is its play position here: every byte after it may still
  // be written. Readings whose movements disagree by more than half the ring are refused.
  const uint32_t play = PlayPosition(r), device_write = play;
  const uint32_t moved_play = Distance(r, r->last_play_reading, play);
  const uint32_t moved_write = Distance(r, r->last_write_reading, device_write);
  r->last_play_reading = play;
  r->last_write_reading = device_write;
  const uint32_t skew = moved_play > moved_write ? moved_play - moved_write : moved_write - moved_play;
  if (skew > r->size / 2) return 0;

  auto free_space = [r] {
    const uint32_t d = Distance(r, r->write_pos, PlayPosition(r));
    return d < kRingSafetyGap ? 0u : (d - kRingSafetyGap) & ~3u;
  };
  const uint32_t now = SoundNow(r->system);
  const bool stalled = now - r->last_check >= kRingCheckIntervalMs;
  r->last_check = now;
  if (stalled || free_space() >= r->resync_limit) Resynchronise(s, r);
  const uint32_t free = free_space();
  if (free < r->chunk && !(r->remembered && free)) return 0;
  r->remembered = free;
  return 1;
}

int Lock(SoundStream* s, void** area, uint32_t* size) {
  RingStream* r = Of(s);
  if (!r->on || !r->remembered) return 0;
  uint32_t piece = r->size - r->write_pos;
  *area = r->staging;
  *size = piece < r->remembered ? piece : r->remembered;
  return 1;
}

void Unlock(SoundStream* s, uint32_t n) {
  RingStream* r = Of(s);
  if (n > r->remembered) n = r->remembered;
  if (n > r->size - r->write_pos) n = r->size - r->write_pos;
  if (n) {
    // The copy into the ring happens under the lock, so a device that has overtaken the
    // write position never reads bytes while they are being written.
    std::lock_guard<std::mutex> g(r->mutex);
    std::memcpy(r->ring + r->write_pos, r->staging, n);
    // When the device will play the last byte written here, counted in `played`.
    const uint32_t last = (r->write_pos + n - 1) % r->size;
    const uint64_t end = r->played + Distance(r, r->play_pos, last) + 1;
    if (end > r->real_end) r->real_end = end;
  }
  r->write_pos = (r->write_pos + n) % r->size;
  r->remembered -= n;
  if (!r->playing) {
    r->preroll_written += n;
    if (r->preroll_written >= r->preroll && !r->paused) StartPlayback(r);
  }
}

void ApplyLevels(RingStream* r) {
  const int32_t volume = RingVolumeLevel(r->volume);
  const int32_t pan = RingPanLevel(r->pan);
  int64_t left = volume, right = volume;
  if (r->channels == 2) {
    if (pan > 0) left -= pan;
    if (pan < 0) right += pan;
  }
  auto gain = [](int64_t level) -> uint32_t {
    if (level <= -10000) return 0;
    return uint32_t(std::lround(65536.0 * std::pow(10.0, double(level) / 2000.0)));
  };
  std::lock_guard<std::mutex> g(r->mutex);
  r->gain_left = gain(left);
  r->gain_right = gain(right);
}

void SetVolume(SoundStream* s, uint32_t volume) {
  RingStream* r = Of(s);
  r->volume = volume > 32767 ? 32767 : volume;
  ApplyLevels(r);
}

void SetPan(SoundStream* s, uint32_t pan) {
  RingStream* r = Of(s);
  r->pan = pan > 65536 ? 65536 : pan;
  ApplyLevels(r);
}

void SetSpeakers(SoundStream* s, const uint32_t* list, uint32_t count) {
  RingStream* r = Of(s);
  r->speaker_count = list ? (count < kMaxSpeakers ? count : kMaxSpeakers) : 0;
  for (uint32_t i = 0; i < r->speaker_count; ++i) r->speakers[i] = list[i];
  ApplyLevels(r);
}

void SetSpeakerVolumes(SoundStream* s, const uint32_t* list, const uint32_t* volumes, uint32_t count) {
  RingStream* r = Of(s);
  r->speaker_count = list && volumes ? (count < kMaxSpeakers ? count : kMaxSpeakers) : 0;
  for (uint32_t i = 0; i < r->speaker_count; ++i) {
    r->speakers[i] = list[i];
    r->speaker_levels[i] = uint32_t(RingVolumeLevel(volumes[i]));
  }
  ApplyLevels(r);
}

int Pause(SoundStream* s, int on) {
  RingStream* r = Of(s);
  if (on && !r->paused) {
    r->paused = true;
    if (r->playing) Run(r, false);
  } else if (!on && r->paused) {
    r->paused = false;
    if (r->playing) {
      Run(r, true);
      r->last_check = SoundNow(r->system);  // the pause is not a service gap
    } else if (r->on && r->preroll_written >= r->preroll) {
      StartPlayback(r);
    }
  }
  return r->paused ? 1 : 0;
}

int OnOff(SoundStream* s, int on) {
  RingStream* r = Of(s);
  if (on && !r->on) {
    r->on = true;
    r->playing = false;
    r->write_pos = 0;
    r->remembered = r->preroll;
    r->preroll_written = 0;
  } else if (!on && r->on) {
    Run(r, false);
    std::lock_guard<std::mutex> g(r->mutex);
    r->play_pos = 0;
    r->played = r->real_end = 0;
    std::memset(r->ring, SilenceByte(r->bits), r->size);
    r->on = false;
    r->playing = false;
  }
  s->active = r->on ? 1 : 0;
  return r->on ? 1 : 0;
}

uint32_t Queued(SoundStream* s) {
  RingStream* r = Of(s);
  std::lock_guard<std::mutex> g(r->mutex);
  return r->real_end > r->played ? uint32_t(r->real_end - r->played) : 0;
}

void Close(SoundStream* s) {
  RingStream* r = Of(s);
  if (!r) return;
  Run(r, false);
  r->paused = true;
  r->system->close(r->device);
  r->~RingStream();
  kepfree(r);
  s->driver_state = nullptr;
  s->active = 0;
}

int OpenTrack(SoundStream* s, uint32_t rate, uint32_t bits, uint32_t channels, uint32_t, const SoundVideoInfo* video) {
  TrackOpenSetup setup;
  if (!PrepareTrackOpen(rate, bits, channels, video, &setup)) return 0;
  const uint32_t size = RingDriverSize(setup.bytes_per_second);
  const uint32_t head = (sizeof(RingStream) + 31) & ~31u;
  void* memory = kepmalloc(head + 2 * size);
  if (!memory) return 0;
  RingStream* r = new (memory) RingStream{};
  r->system = setup.system;
  r->bits = bits;
  r->channels = channels;
  r->size = size;
  r->chunk = RingDriverChunk(setup.bytes_per_second);
  r->resync_limit = uint32_t(uint64_t(size) * 9 / 10);
  r->preroll = uint32_t(size < setup.total_bytes ? size : setup.total_bytes);
  r->ring = static_cast<uint8_t*>(memory) + head;
  r->staging = r->ring + size;
  std::memset(r->ring, SilenceByte(bits), size);
  r->volume = 32767;
  r->pan = 32767;
  ApplyLevels(r);
  r->device = setup.system->open(setup.system, rate, bits, channels, Pull, r);
  if (!r->device) {
    r->~RingStream();
    kepfree(r);
    return 0;
  }

  static const SoundStream operations = [] {
    SoundStream o{};
    o.ready = Ready;
    o.lock = Lock;
    o.unlock = Unlock;
    o.set_volume = SetVolume;
    o.set_pan = SetPan;
    o.pause = Pause;
    o.on_off = OnOff;
    o.close = Close;
    o.set_speakers = SetSpeakers;
    o.set_speaker_volumes = SetSpeakerVolumes;
    o.queued = Queued;
    return o;
  }();
  InstallSoundStream(s, operations, bits == 8 ? 2 * r->chunk : r->chunk, rate, bits, channels, r);
  OnOff(s, 1);
  return 1;
}

}  // namespace

SoundTrackOpenFn RingSoundDriver(void* parameter) {
  SoundSystem* system = static_cast<SoundSystem*>(parameter);
  if (!system || (system->available && !system->available(system))) return nullptr;
  return OpenTrack;
}

}  // namespace vell
