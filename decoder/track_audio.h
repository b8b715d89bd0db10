// Direct track audio: reading one audio track's decoded sound from a decoder handle without
// the sound drivers (the media utility library reads Vell sound this way).
//
//   TrackAudio* t = OpenTrackAudio(h, 0);          // file track 0
//   std::vector<uint8_t> buf(t->buffer_size);
//   for (uint32_t f = 1; f <= h->frame_count; ++f) {
//     LoadFrame(h, f);                              // frames in order: blocks overlap
//     uint32_t n = DecodeTrackAudio(t, buf.data()); // PCM of this frame, maybe 0 bytes
//     ...
//   }
//   CloseTrackAudio(t);
#pragma once

#include <cstdint>

#include "audio/audio_decoder.h"
#include "decoder/handle.h"

namespace vell {

// One allocation (arena block with the record as lead).
struct TrackAudio {
  uint32_t sample_rate;      // Hz
  uint32_t bits;             // 16, or 8 for tracks without TRACK_16BIT (unsigned samples)
  uint32_t channels;         // 1 or 2, interleaved
  uint32_t buffer_size;      // bytes one DecodeTrackAudio call may write at most
  DecoderHandle* handle;
  AudioDecoder* decoder;
  uint32_t track;            // file track index
};

// track_format / track_id of file track `index`; 0 for a null handle or an index out of range.
uint32_t GetTrackFormat(const DecoderHandle* h, uint32_t index);
uint32_t GetTrackId(const DecoderHandle* h, uint32_t index);

// A reader for file track `index`, or null when the index is out of range, the track has
// neither TRACK_DCT nor TRACK_DFT, its format cannot be decoded (sample rate 0), or memory
// runs out. buffer_size = track_max_decoded rounded up to a multiple of 4, halved for 8-bit
// tracks. The handle's total_memory grows by the reader's allocation.
TrackAudio* OpenTrackAudio(DecoderHandle* h, uint32_t index);

// Decodes the track's packet of the handle's current frame completely into `destination`
// (at least buffer_size bytes): 16-bit samples, or for 8-bit tracks the high byte of each
// sample plus 128. Returns the bytes written: 0 when the packet is empty or says 0 bytes.
// A damaged packet never makes it write more than buffer_size bytes or read outside the
// frame; blocks missing from it end the sound early.
uint32_t DecodeTrackAudio(TrackAudio* reader, uint8_t* destination);

// Frees the reader and its decoder; null is ignored.
void CloseTrackAudio(TrackAudio* reader);

// 16-bit PCM (`bytes` bytes, little-endian samples) to 8-bit unsigned: the high byte of each
// sample plus 128, bytes / 2 bytes at `out`.
void PcmTo8Bit(const uint8_t* pcm16, uint32_t bytes, uint8_t* out);

}  // namespace vell
