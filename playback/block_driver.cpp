// The block sound driver: sixteen blocks of 1/16 s that the device plays in the order they
// were submitted, marking each one done when it has played it. Nothing is submitted until
// the pre-roll amount has been written; when every block has played the stream has run
// dry: it reports `starved` and pre-rolls again. The pre-roll is half a second, or the
// sound still to come when that is less (so that the end of a track always plays).
#include <cstring>
#include <mutex>
#include <new>

#include "kepmem.h"
#include "playback/read_buffer.h"
#include "playback/sound_driver.h"

namespace vell {
namespace {

constexpr uint32_t kBlocks = 16;

struct BlockStream {
  SoundSystem* system;
  SoundDevice* device;  // null while the stream is off
  uint32_t bits, channels;
  uint32_t block_size, preroll;
  uint8_t* blocks;   // kBlocks x block_size bytes
  uint64_t total;    // the track's sound in bytes (~0: unknown)
  uint64_t written;  // bytes written since the stream opened

  // Shared with the device thread, under `mutex`.
  std::mutex mutex;
  uint32_t length[kBlocks];  // bytes written into each block
  uint8_t done[kBlocks];     // 1: free for writing
  uint32_t queue[kBlocks];   // submitted blocks in play order
  uint32_t queue_head, queue_count, head_offset;
  uint32_t preroll_count;    // bytes written while pre-rolling
  uint32_t preroll_target;   // bytes that end this pre-roll
  uint32_t gain_left, gain_right;

  // Owner side (the sound service and the owner never run at once).
  int chosen;              // the block `ready` chose, -1 for none
  uint32_t last_written;   // index of the block written last
  uint32_t preroll_blocks[kBlocks], preroll_block_count;
  bool started, paused, on, running;
  uint32_t volume, pan;
};

BlockStream* Of(SoundStream* s) { return static_cast<BlockStream*>(s->driver_state); }

// Half a second, or the rest of the track when less is to come.
uint32_t PrerollTarget(const BlockStream* b) {
  const uint64_t rest = b->total > b->written ? b->total - b->written : 0;
  return uint32_t(rest < b->preroll ? rest : b->preroll);
}

void Pull(void* context, uint8_t* out, uint32_t size) {
  if (!size) return;
  BlockStream* b = static_cast<BlockStream*>(context);
  uint32_t pos = 0, gain_left, gain_right;
  {
    std::lock_guard<std::mutex> g(b->mutex);
    while (pos < size && b->queue_count) {
      const uint32_t k = b->queue[b->queue_head];
      uint32_t take = b->length[k] - b->head_offset;
      if (take > size - pos) take = size - pos;
      std::memcpy(out + pos, b->blocks + size_t(k) * b->block_size + b->head_offset, take);
      pos += take;
      b->head_offset += take;
      if (b->head_offset == b->length[k]) {
        b->done[k] = 1;
        b->queue_head = (b->queue_head + 1) % kBlocks;
        b->queue_count--;
        b->head_offset = 0;
      }
    }
    gain_left = b->gain_left;
    gain_right = b->gain_right;
  }
  std::memset(out + pos, SilenceByte(b->bits), size - pos);
  ApplySoundGains(out, pos, b->bits, b->channels, gain_left, gain_right);
}

void Run(BlockStream* b, bool on) {
  if (b->running == on || !b->device) return;
  b->system->run(b->device, on ? 1 : 0);
  b->running = on;
}

// Every block free and silent, nothing queued or pre-rolled.
void ResetBlocks(BlockStream* b) {
  std::lock_guard<std::mutex> g(b->mutex);
  std::memset(b->blocks, SilenceByte(b->bits), size_t(kBlocks) * b->block_size);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    b->length[i] = 0;
    b->done[i] = 1;
  }
  b->queue_head = b->queue_count = b->head_offset = 0;
  b->preroll_count = 0;
  b->preroll_target = PrerollTarget(b);
  b->chosen = -1;
  b->last_written = kBlocks - 1;
  b->preroll_block_count = 0;
  b->started = false;
}

int Ready(SoundStream* s) {
  BlockStream* b = Of(s);
  if (b->paused || !b->on) return 0;
  std::lock_guard<std::mutex> g(b->mutex);
  if (b->started) {
    bool all_done = true;
    for (uint32_t i = 0; i < kBlocks; ++i) all_done = all_done && b->done[i];
    if (all_done) {
      // Run dry: report it and pre-roll again.
      AtomicSet(s->starved, 1u);
      b->started = false;
      b->preroll_count = 0;
      b->preroll_target = PrerollTarget(b);
      b->preroll_block_count = 0;
    }
  }
  uint32_t c = (b->last_written + 1) % kBlocks;
  if (!b->done[c]) {
    c = kBlocks;
    for (uint32_t i = 0; i < kBlocks && c == kBlocks; ++i)
      if (b->done[i]) c = i;
    if (c == kBlocks) {
      b->chosen = -1;
      return 0;
    }
  }
  b->chosen = int(c);
  return 1;
}

int Lock(SoundStream* s, void** area, uint32_t* size) {
  BlockStream* b = Of(s);
  if (b->chosen < 0 || !b->on) return 0;
  *area = b->blocks + size_t(b->chosen) * b->block_size;
  *size = b->block_size;
  return 1;
}

void Unlock(SoundStream* s, uint32_t n) {
  BlockStream* b = Of(s);
  if (b->chosen < 0) return;
  const uint32_t k = uint32_t(b->chosen);
  b->chosen = -1;
  b->last_written = k;
  if (n > b->block_size) n = b->block_size;
  if (n == 0) return;  // nothing written: the block stays free
  b->written += n;
  bool start = false;
  {
    std::lock_guard<std::mutex> g(b->mutex);
    b->length[k] = n;
    b->done[k] = 0;
    if (b->started) {
      b->queue[(b->queue_head + b->queue_count) % kBlocks] = k;
      b->queue_count++;
    } else {
      b->preroll_blocks[b->preroll_block_count++] = k;
      b->preroll_count += n;
      if (b->preroll_count >= b->preroll_target) {
        // Pre-roll complete: submit what was written, in order. Each block plays the
        // bytes written into it (a short last block does not play stale bytes).
        b->started = true;
        for (uint32_t i = 0; i < b->preroll_block_count; ++i) {
          b->queue[(b->queue_head + b->queue_count) % kBlocks] = b->preroll_blocks[i];
          b->queue_count++;
        }
        b->preroll_block_count = 0;
        start = true;
      }
    }
  }
  if (start && !b->paused) Run(b, true);
}

void ApplyLevels(BlockStream* b) {
  const uint32_t word = BlockDeviceVolume(b->volume, b->pan);
  std::lock_guard<std::mutex> g(b->mutex);
  b->gain_left = uint32_t(uint64_t(word & 0xFFFF) * 65536 / 32767);
  b->gain_right = uint32_t(uint64_t(word >> 16) * 65536 / 32767);
}

void SetVolume(SoundStream* s, uint32_t volume) {
  BlockStream* b = Of(s);
  const uint64_t v = volume >= 65536 ? 65536 : volume + 1;
  b->volume = uint32_t((v * 32767) >> 16);
  ApplyLevels(b);
}

void SetPan(SoundStream* s, uint32_t pan) {
  BlockStream* b = Of(s);
  b->pan = pan > 65536 ? 65536 : pan;
  ApplyLevels(b);
}

int Pause(SoundStream* s, int on) {
  BlockStream* b = Of(s);
  if (on && !b->paused) {
    b->paused = true;
    Run(b, false);
  } else if (!on && b->paused) {
    b->paused = false;
    if (b->started) Run(b, true);
  }
  return b->paused ? 1 : 0;
}

int OnOff(SoundStream* s, int on) {
  BlockStream* b = Of(s);
  if (on && !b->on) {
    ResetBlocks(b);
    b->device = b->system->open(b->system, s->sample_rate, b->bits, b->channels, Pull, b);
    if (!b->device) return 0;
    b->running = false;
    b->on = true;
  } else if (!on && b->on) {
    SoundDevice* d = b->device;
    b->device = nullptr;
    b->running = false;
    b->on = false;
    b->system->close(d);
    ResetBlocks(b);
  }
  s->active = b->on ? 1 : 0;
  return b->on ? 1 : 0;
}

uint32_t Queued(SoundStream* s) {
  BlockStream* b = Of(s);
  std::lock_guard<std::mutex> g(b->mutex);
  uint64_t n = b->started ? 0 : b->preroll_count;
  for (uint32_t i = 0; i < b->queue_count; ++i) n += b->length[b->queue[(b->queue_head + i) % kBlocks]];
  n -= b->queue_count ? b->head_offset : 0;
  return uint32_t(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n);
}

void Close(SoundStream* s) {
  BlockStream* b = Of(s);
  if (!b) return;
  OnOff(s, 0);
  b->~BlockStream();
  kepfree(b);
  s->driver_state = nullptr;
  s->active = 0;
}

int OpenTrack(SoundStream* s, uint32_t rate, uint32_t bits, uint32_t channels, uint32_t, const SoundVideoInfo* video) {
  TrackOpenSetup setup;
  if (!PrepareTrackOpen(rate, bits, channels, video, &setup)) return 0;
  const uint32_t block_size = BlockDriverBlockSize(setup.bytes_per_second);
  const uint32_t head = (sizeof(BlockStream) + 31) & ~31u;
  void* memory = kepmalloc(head + kBlocks * block_size);
  if (!memory) return 0;
  BlockStream* b = new (memory) BlockStream{};
  b->system = setup.system;
  b->bits = bits;
  b->channels = channels;
  b->block_size = block_size;
  b->preroll = BlockDriverPreroll(setup.bytes_per_second, setup.total_bytes);
  b->total = setup.total_bytes;
  b->blocks = static_cast<uint8_t*>(memory) + head;
  b->volume = 32767;
  b->pan = 32767;
  ApplyLevels(b);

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
    o.queued = Queued;
    return o;
  }();
  InstallSoundStream(s, operations, bits == 8 ? 2 * block_size : block_size, rate, bits, channels, b);
  if (!OnOff(s, 1)) {
    b->~BlockStream();
    kepfree(b);
    *s = SoundStream{};
    return 0;
  }
  return 1;
}

}  // namespace

SoundTrackOpenFn BlockSoundDriver(void* system) { return system ? OpenTrack : nullptr; }

}  // namespace vell
