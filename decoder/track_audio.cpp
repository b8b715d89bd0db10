// Direct track audio over a decoder handle.
#include "decoder/track_audio.h"

#include <cstring>

#include "foundation/memory.h"

namespace vell {

uint32_t GetTrackFormat(const DecoderHandle* h, uint32_t index) {
  return h && index < h->track_count ? h->track_format[index] : 0;
}

uint32_t GetTrackId(const DecoderHandle* h, uint32_t index) {
  return h && index < h->track_count ? h->track_id[index] : 0;
}

TrackAudio* OpenTrackAudio(DecoderHandle* h, uint32_t index) {
  if (!h || index >= h->track_count) return nullptr;
  const uint32_t format = h->track_format[index];
  if (!TrackDecodable(format)) return nullptr;
  const uint32_t channels = TrackChannels(format);
  AudioDecoder* decoder = AudioDecoderOpen(TrackRate(format), channels, TrackIsDct(format));
  if (!decoder) return nullptr;

  const uint32_t size = ArenaPending() + ((sizeof(TrackAudio) + 31) & ~31u);
  auto* t = static_cast<TrackAudio*>(ArenaAlloc(sizeof(TrackAudio)));
  if (!t) {
    AudioDecoderClose(decoder);
    return nullptr;
  }
  h->total_memory += size;
  t->sample_rate = TrackRate(format);
  t->bits = (format & TRACK_16BIT) ? 16 : 8;
  t->channels = channels;
  const uint32_t max16 = uint32_t((uint64_t(h->track_max_decoded[index]) + 3) & ~uint64_t(3));
  t->buffer_size = t->bits == 16 ? max16 : max16 / 2;
  t->handle = h;
  t->decoder = decoder;
  t->track = index;
  return t;
}

namespace {

struct Output {
  uint8_t* dest;
  uint32_t written;
  bool to_8bit;
};

void Deliver(void* context, const int16_t* pcm, uint32_t bytes) {
  auto* o = static_cast<Output*>(context);
  if (!o->to_8bit) {
    std::memcpy(o->dest + o->written, pcm, bytes);
    o->written += bytes;
    return;
  }
  PcmTo8Bit(reinterpret_cast<const uint8_t*>(pcm), bytes, o->dest + o->written);
  o->written += bytes / 2;
}

}  // namespace

uint32_t DecodeTrackAudio(TrackAudio* t, uint8_t* destination) {
  const DecoderHandle* h = t->handle;
  if (!h->frame_data) return 0;
  const uint8_t* coded;
  uint32_t coded_size, decoded_bytes;
  if (!FindAudioPacket(h->frame_data, h->frame_size, t->track, &coded, &coded_size, &decoded_bytes)) return 0;
  if (!coded || decoded_bytes == 0) return 0;
  // The destination holds what the largest packet of the track decodes to; a damaged
  // decoded_bytes beyond that is cut there.
  const uint32_t limit16 = t->bits == 16 ? t->buffer_size : t->buffer_size * 2;
  if (decoded_bytes > limit16) decoded_bytes = limit16;
  Output out{destination, 0, t->bits == 8};
  AudioDecodePacket(t->decoder, coded, coded_size, decoded_bytes, Deliver, &out);
  return out.written;
}

void PcmTo8Bit(const uint8_t* pcm16, uint32_t bytes, uint8_t* out) {
  for (uint32_t i = 0; i < bytes / 2; ++i) out[i] = uint8_t(pcm16[2 * i + 1] + 128);
}

void CloseTrackAudio(TrackAudio* t) {
  if (!t) return;
  AudioDecoderClose(t->decoder);
  kepfree(t);
}

}  // namespace vell
