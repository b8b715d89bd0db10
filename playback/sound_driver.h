// The sound drivers: the process-wide driver selection and the two drivers that play a
// SoundStream through a device of a SoundSystem (playback/sound_device.h).
//
// A program selects one driver before it opens videos:
//   SelectSoundDriver(RingSoundDriver, SdlSoundSystem());    // or BlockSoundDriver
// and every DecoderOpen then opens its audio tracks with the per-track open that the
// selection left (SelectedTrackOpen). Without a selection videos play silently.
//
// The block driver queues 16 blocks of 1/16 s each and starts the device once half a
// second is queued; when every block has played it reports `starved` and pre-rolls again.
// The ring driver keeps a 0.6 s ring that the device plays around in a loop, writes it in
// chunks of at least 50 ms, and repairs an underrun (or a service pause of 540 ms) by
// putting half a ring of silence ahead of the next sound, reporting `starved`.
//
// Volume is 0..65536 for the block driver (kept as 0..32767) and 0..32767 for the ring
// driver; pan is 0 (left) .. 65536 (right), 32767 or 32768 the centre. Both start at full
// volume, centred, which leaves the samples unchanged.
#pragma once

#include <cstdint>

#include "playback/sound_device.h"
#include "playback/sound_stream.h"

namespace vell {

// What a driver needs to know of the video: the total sound length in bytes is
// bytes per second x frame_count x rate_denominator / rate_numerator (unknown, so not a
// limit, when the numerator is 0).
struct SoundVideoInfo {
  uint32_t frame_count;
  uint32_t rate_numerator, rate_denominator;
};

// Per-track open: fills the zeroed stream record (operations, request_size, format) and
// opens its device for `rate` Hz, `bits` 8 or 16, `channels` 1 or 2. Returns 1, or 0 when
// the device cannot be opened (the record is then left zeroed). `open_flags` are the
// decoder's; neither driver uses them.
using SoundTrackOpenFn = int (*)(SoundStream* s, uint32_t rate, uint32_t bits, uint32_t channels,
                                 uint32_t open_flags, const SoundVideoInfo* video);

// A driver: given the selection's parameter (here the SoundSystem* to play through),
// returns its per-track open, or null when it cannot work.
using SoundDriverFn = SoundTrackOpenFn (*)(void* parameter);

// The two drivers. The block driver takes any system; the ring driver first checks that
// the system can open devices at all (`available`) and refuses the selection if not.
SoundTrackOpenFn BlockSoundDriver(void* system);
SoundTrackOpenFn RingSoundDriver(void* system);

// Selects the process's driver. Returns 1 when a per-track open is available afterwards.
// Refused (0, nothing changes) while another driver is selected and sound streams are open.
// A null driver removes the selection (same rule).
int SelectSoundDriver(SoundDriverFn driver, void* parameter);
// The selection's per-track open and its parameter; null when nothing is selected.
SoundTrackOpenFn SelectedTrackOpen();
void* SelectedSoundParameter();
// The count of open sound streams (the decoder adds one per track that opens and removes
// it when the track closes).
void SoundStreamsOpened(int delta);
uint32_t SoundStreamsOpen();

// For the drivers' per-track opens: the system of the selection and the stream's byte rate
// and total length; false for a format no device plays.
struct TrackOpenSetup {
  SoundSystem* system;
  uint32_t bytes_per_second;
  uint64_t total_bytes;  // ~0 when the video's rate is 0
};
bool PrepareTrackOpen(uint32_t rate, uint32_t bits, uint32_t channels, const SoundVideoInfo* video,
                      TrackOpenSetup* setup);
// Fills the stream record: the operations of `operations` (a record holding nothing else),
// the request size, the format and the driver's state.
void InstallSoundStream(SoundStream* s, const SoundStream& operations, uint32_t request_size, uint32_t rate,
                        uint32_t bits, uint32_t channels, void* state);

// Block driver sizes for a device byte rate: one block is 1/16 s rounded up to 32 bytes (at
// least 32); the pre-roll is half a second (rounded up to 32), at most the total sound length.
uint32_t BlockDriverBlockSize(uint32_t bytes_per_second);
uint32_t BlockDriverPreroll(uint32_t bytes_per_second, uint64_t total_bytes);

// Ring driver sizes: the ring holds 0.6 s rounded up to 1024 bytes (at least 4096); a write
// chunk is 50 ms rounded up to 256 (at least 256); the resync limit is 90 % of the ring.
uint32_t RingDriverSize(uint32_t bytes_per_second);
uint32_t RingDriverChunk(uint32_t bytes_per_second);
constexpr uint32_t kRingCheckIntervalMs = 540;  // longer without service: resynchronise
constexpr uint32_t kRingSafetyGap = 1024;       // never write closer than this to the play position

// Attenuation in hundredths of a decibel: entry 0 is -10000 (silence), entry i is
// 2000 x log10(i / 127) rounded; 128 entries.
int32_t RingAttenuation(uint32_t index);
// Buffer volume of a stored ring volume (0..32767) and buffer pan of a pan (0..65536),
// in hundredths of a decibel (negative pan turns the right channel down, positive the left).
int32_t RingVolumeLevel(uint32_t volume);
int32_t RingPanLevel(uint32_t pan);

// Block driver device levels of a stored volume (0..32767) and pan: the left level in the
// low 16 bits, the right level in the high 16 bits (32767 = unchanged).
uint32_t BlockDeviceVolume(uint32_t volume, uint32_t pan);

}  // namespace vell
