// One playing audio track: the sound driver's operation table and device fields, followed
// by the decoder's own ring-buffer bookkeeping. The decoder owns the record (one per
// playing track, inside the decoder handle's block); the driver's open fills the
// operations and the device fields (playback/sound_driver.h).
//
// Threads: the sound service thread calls `ready`, `lock` and `unlock`; the owner calls
// the other operations, always holding the stream's sound lock, so the two never run on
// one stream at once. `starved` is written by the driver and cleared by the decoder on
// different threads: access it with AtomicGet / AtomicSet (playback/read_buffer.h).
#pragma once

#include <cstdint>

namespace vell {

struct AudioDecoder;

struct SoundStream {
  // Operations, filled by the driver's per-track open.
  int (*ready)(SoundStream* s);                                 // non-zero when a block can be written now
  int (*lock)(SoundStream* s, void** area, uint32_t* size);     // one contiguous writable area
  void (*unlock)(SoundStream* s, uint32_t bytes_written);       // submits what was written
  void (*set_volume)(SoundStream* s, uint32_t volume);
  void (*set_pan)(SoundStream* s, uint32_t pan);
  int (*pause)(SoundStream* s, int on);                         // returns the paused state
  int (*on_off)(SoundStream* s, int on);                        // returns the running state
  void (*close)(SoundStream* s);
  void (*set_speakers)(SoundStream* s, const uint32_t* list, uint32_t count);
  void (*set_speaker_volumes)(SoundStream* s, const uint32_t* list, const uint32_t* volumes,
                              uint32_t count);
  // Bytes of written sound the device has not played yet (so that a caller can let the
  // sound play out before closing).
  uint32_t (*queued)(SoundStream* s);

  // Fields the decoder reads or writes.
  uint32_t request_size;  // decoded bytes to have ready before a write
  uint32_t starved;       // set by the driver on an underrun; cleared by the decoder
  uint32_t active;        // 1 while the stream is on
  uint32_t sample_rate, bits, channels;
  void* driver_state;     // the driver's private state

  // The decoder's decoded-PCM ring (16-bit samples); drivers do not touch these after open.
  uint32_t ring_size;
  uint8_t* ring_start;
  uint8_t* ring_end;
  uint8_t* write_pos;
  uint8_t* read_pos;
  uint32_t buffered;
  AudioDecoder* decoder;
  uint32_t to_8bit;
  uint32_t prime_end_frame;
  uint32_t prime_bytes;
};

}  // namespace vell
