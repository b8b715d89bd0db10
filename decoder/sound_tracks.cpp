// Sound tracks of a decoder handle: each playing track has a SoundStream whose driver plays
// it, and a ring of decoded 16-bit PCM that DecodeFrame fills and the sound service drains
// into the driver.
#include "decoder/sound_tracks.h"

#include <cstring>

#include "audio/audio_decoder.h"
#include "decoder/playback.h"
#include "decoder/track_audio.h"
#include "foundation/memory.h"
#include "playback/sound_driver.h"

namespace vell {
namespace {

// A ring larger than this (a damaged track table) is not allocated: the track is dropped.
constexpr uint64_t kMaxRingSize = 64ull << 20;

// Track sample rate at the playback rate: rate x file denominator x playback numerator /
// (file numerator x playback denominator), rounded; unscaled when playing as fast as
// possible. 0 when it does not fit.
uint32_t ScaledRate(const DecoderHandle* h, uint32_t rate) {
  // Scales the rate as rate × file denominator × playback numerator / (file numerator × playback
  // denominator), rounded by adding half the divisor; three 32-bit factors can reach 96 bits,
  // hence the 128-bit products. Example: 22050 Hz, file 15/1, playback 30/1 gives 661500 / 15 =
  // 44100.
  if (!h->rate_numerator) return rate;
  const unsigned __int128 num = (unsigned __int128)rate * h->file_rate_denominator * h->rate_numerator;
  const unsigned __int128 den = (unsigned __int128)h->file_rate_numerator * h->rate_denominator;
  // A zero divisor gives 0, which OpenSoundTracks treats as a track that cannot open.
  if (!den) return 0;
  const unsigned __int128 r = (num + den / 2) / den;
  return r > 0xFFFFFFFFu ? 0 : uint32_t(r);
}

// A task that already ran at this tick gets 0; otherwise the earlier its last tick, the higher the
// value.
uint32_t SoundTaskPriority(ServiceTask* task, uint32_t tick) {
  return task->last_tick == tick ? 0 : 0xFFFFFFFFu - task->last_tick;
}

void SoundTaskWork(uint32_t tick, ServiceTask* task) {
  // Recording the tick drops this task's priority to 0 for the rest of the tick.
  task->last_tick = tick;
  DecoderHandle* h = static_cast<DecoderHandle*>(task->owner);
  if (h->open_track_count) ServiceSound(h);
}

// Closes an opened stream and frees what the decoder added to it.
void ReleaseStream(SoundStream* s) {
  // The counter is decremented here because every caller reaches this after a successful open,
  // which incremented it.
  if (s->close) s->close(s);
  SoundStreamsOpened(-1);
  AudioDecoderClose(s->decoder);
  kepfree(s->ring_start);
  // Zeroing leaves ring_size 0, so RingSink and PrimeRing ignore a released slot.
  std::memset(static_cast<void*>(s), 0, sizeof *s);
}

// Leaves `prime_bytes` in the ring: the newest buffered sound, after silence.
void PrimeRing(SoundStream* s) {
  if (!s->ring_size) return;
  // shift > 0 moves read_pos back and fills the gap with silence; otherwise the oldest bytes are
  // dropped. Example: ring 1000, prime 600, buffered 200, read at 100: start 700, bytes 700-999
  // and 0-99 are zeroed, read_pos 700, buffered 600.
  const int64_t shift = int64_t(s->prime_bytes) - int64_t(s->buffered);
  const uint32_t pos = uint32_t(s->read_pos - s->ring_start);
  if (shift > 0) {
    const uint32_t back = uint32_t(shift);
    const uint32_t start = (pos + s->ring_size - back) % s->ring_size;
    // The zeroed span may wrap past ring_end, so it is cleared in at most two pieces; prime_bytes
    // never exceeds ring_size, so the span stays in the free area.
    for (uint32_t done = 0; done < back;) {
      const uint32_t at = (start + done) % s->ring_size;
      uint32_t piece = s->ring_size - at;
      if (piece > back - done) piece = back - done;
      std::memset(s->ring_start + at, 0, piece);
      done += piece;
    }
    s->read_pos = s->ring_start + start;
  } else {
    s->read_pos = s->ring_start + (pos + uint32_t(-shift)) % s->ring_size;
  }
  s->buffered = s->prime_bytes;
}

// Appends one decoded piece to the ring; what does not fit pushes out the oldest sound.
void RingSink(void* context, const int16_t* pcm, uint32_t bytes) {
  SoundStream* s = static_cast<SoundStream*>(context);
  const uint8_t* src = reinterpret_cast<const uint8_t*>(pcm);
  if (!s->ring_size || !bytes) return;
  // Keeps only the tail of an oversized piece, since older bytes would be overwritten anyway.
  if (bytes > s->ring_size) {  // only the newest ring_size bytes can be kept
    src += bytes - s->ring_size;
    bytes = s->ring_size;
  }
  const uint32_t free = s->ring_size - s->buffered;
  // Example: ring 1024, buffered 900, 300 new bytes: free 124, so read_pos skips the oldest 176
  // and buffered becomes 724 before the copy brings it to 1024.
  if (bytes > free) {
    const uint32_t excess = bytes - free;
    s->read_pos = s->ring_start + (uint32_t(s->read_pos - s->ring_start) + excess) % s->ring_size;
    s->buffered -= excess;
  }
  // Copies in up to two pieces, wrapping write_pos to ring_start on reaching ring_end.
  for (uint32_t done = 0; done < bytes;) {
    uint32_t piece = uint32_t(s->ring_end - s->write_pos);
    if (piece > bytes - done) piece = bytes - done;
    std::memcpy(s->write_pos, src + done, piece);
    s->write_pos += piece;
    if (s->write_pos == s->ring_end) s->write_pos = s->ring_start;
    done += piece;
  }
  s->buffered += bytes;
}

// Copies `amount` buffered bytes into a device area (8-bit devices take the high byte of
// each sample plus 128) and drops them from the ring.
void DrainRing(SoundStream* s, uint8_t* area, uint32_t amount) {
  // amount must not exceed buffered; ServiceSound caps it. For 8-bit devices the area advances by
  // half the ring bytes consumed.
  uint32_t out = 0;
  for (uint32_t done = 0; done < amount;) {
    uint32_t piece = uint32_t(s->ring_end - s->read_pos);
    if (piece > amount - done) piece = amount - done;
    if (s->to_8bit) {
      PcmTo8Bit(s->read_pos, piece, area + out);
      out += piece / 2;
    } else {
      std::memcpy(area + out, s->read_pos, piece);
      out += piece;
    }
    s->read_pos += piece;
    if (s->read_pos == s->ring_end) s->read_pos = s->ring_start;
    done += piece;
  }
  s->buffered -= amount;
}

// Closes the streams of positions `gone` (a bit per position) and closes up the lists,
// keeping the order of the rest.
void DropTracks(DecoderHandle* h, uint32_t gone) {
  // Survivors slide down into the freed positions and each vacated slot is zeroed, so no two slots
  // share the same ring or driver. Only positions below 32 can be named in `gone`.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < h->open_track_count; ++i) {
    if (gone & (1u << i)) {
      ReleaseStream(&h->track_states[i]);
      continue;
    }
    if (kept != i) {
      h->track_states[kept] = h->track_states[i];
      h->open_tracks[kept] = h->open_tracks[i];
      std::memset(static_cast<void*>(&h->track_states[i]), 0, sizeof(SoundStream));
    }
    ++kept;
  }
  h->open_track_count = kept;
  if (!kept) h->sound_playing = 0;
}

}  // namespace

// A reading of 0 becomes 1, so a time is never 0, the value schedule_start is reset to.
uint32_t PlaybackNow() {
  const uint32_t t = KEPTimerRead();
  return t ? t : 1;
}

void TopUpReader(DecoderHandle* h) {
  // Nothing to top up for preloaded data or without a read buffer; a read in progress or a buffer
  // at least 75% full also skips.
  if (h->preload_data || !h->read_buffer) return;
  ReadBuffer* r = &h->reader;
  if (AtomicGet(r->reading) || ReaderFillPercent(r) >= 75) return;
  // Never blocks: if the reading thread holds the lock, this thread yields unless OPEN_NO_THREAD
  // is set.
  if (TaskTryLock(&h->read_task)) {
    r->idle(r);
    TaskUnlock(&h->read_task);
  } else if (!(h->open_flags & OPEN_NO_THREAD)) {
    TaskYield();
  }
}

void OpenSoundTracks(DecoderHandle* h, const uint32_t* wanted, uint32_t wanted_count) {
  uint32_t joined[kMaxWantedTracks], joined_count = 0;
  // Each wanted id maps to the first table index with that id; unknown ids are skipped and at most
  // kMaxWantedTracks are considered.
  for (uint32_t i = 0; i < wanted_count && i < kMaxWantedTracks; ++i) {
    for (uint32_t t = 0; t < h->track_count; ++t) {
      if (h->track_id[t] == wanted[i]) {
        joined[joined_count++] = t;
        break;
      }
    }
  }
  h->open_track_count = 0;
  h->sound_playing = 0;
  const SoundTrackOpenFn open = SelectedTrackOpen();
  const SoundVideoInfo video{h->frame_count, h->rate_numerator, h->rate_denominator};
  uint32_t count = 0;
  // Tracks that fail to open leave no gap: the next one reuses slot `count`.
  for (uint32_t j = 0; j < joined_count; ++j) {
    const uint32_t t = joined[j];
    const uint32_t format = h->track_format[t];
    if (!open || !TrackDecodable(format) || !TrackRate(format)) continue;
    const uint32_t rate = ScaledRate(h, TrackRate(format));
    const uint32_t bits = (format & TRACK_16BIT) ? 16 : 8;
    const uint32_t channels = TrackChannels(format);
    SoundStream* s = &h->track_states[count];
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    if (!rate || !open(s, rate, bits, channels, h->open_flags, &video)) {
      // Cleared again because a failed open may have written into the slot.
      std::memset(static_cast<void*>(s), 0, sizeof *s);
      continue;
    }
    SoundStreamsOpened(1);
    // Rounds the largest decoded packet up to a multiple of 256 (1000 becomes 1024); a zero or
    // over-64 MiB size allocates nothing and the track is released.
    const uint64_t ring_size = (uint64_t(h->track_max_decoded[t]) + 255) & ~uint64_t(255);
    uint8_t* ring = ring_size && ring_size <= kMaxRingSize ? static_cast<uint8_t*>(kepmalloc(uint32_t(ring_size))) : nullptr;
    // The decoder runs at the file's track rate; only the device is opened at the scaled rate.
    AudioDecoder* decoder = ring ? AudioDecoderOpen(TrackRate(format), channels, TrackIsDct(format)) : nullptr;
    s->ring_start = ring;
    s->decoder = decoder;
    if (!ring || !decoder) {
      ReleaseStream(s);
      continue;
    }
    h->total_memory += ring_size;
    s->ring_size = uint32_t(ring_size);
    s->ring_end = ring + ring_size;
    s->write_pos = s->read_pos = ring;
    s->buffered = 0;
    s->to_8bit = bits == 8;
    // 0.75 s of 16-bit samples at the device rate, rounded down to a multiple of 4: 44100 Hz
    // stereo gives 132300. Capped at the ring size.
    const uint64_t prime = (uint64_t(rate) * channels * 2 * 750 / 1000) & ~uint64_t(3);
    s->prime_bytes = uint32_t(prime < ring_size ? prime : ring_size);
    // The frame after which the last 0.75 s of the file play (0 for a shorter file).
    const uint64_t tail = uint64_t(h->file_rate_numerator) * 3 / (uint64_t(h->file_rate_denominator) * 4);
    s->prime_end_frame = tail < h->frame_count ? uint32_t(h->frame_count - tail) : 0;
    h->open_tracks[count++] = t;
  }
  h->open_track_count = count;
  if (!count) return;
  h->sound_playing = 1;
  // The service task is registered only when at least one track opened.
  if (ServiceRegister(SERVICE_SOUND, &h->sound_task, SoundTaskPriority, SoundTaskWork, h))
    h->sound_task_registered = 1;
}

void ServiceSound(DecoderHandle* h) {
  // Returns at once if another thread holds the sound lock.
  if (!TaskTryLock(&h->sound_task)) return;
  const uint32_t count = h->open_track_count;
  if (!count || !h->track_states[count - 1].ready) {
    TaskUnlock(&h->sound_task);
    return;
  }
  // Read atomically because this may run on the sound service thread while the owner thread
  // advances frames.
  const uint32_t frame = AtomicGet(h->current_frame);
  for (uint32_t i = 0; i < h->open_track_count; ++i) {
    SoundStream* s = &h->track_states[i];
    const uint32_t sample_frame = 2 * s->channels;  // bytes of one 16-bit sample frame
    while (s->ready(s)) {
      const bool flushing = frame > s->prime_end_frame && s->buffered > 0;
      // Normally sends only once more than a request's worth is buffered; past prime_end_frame any
      // remainder goes out so the file's end plays.
      if (s->buffered <= s->request_size && !flushing) break;
      void* area = nullptr;
      uint32_t capacity = 0;
      if (!s->lock(s, &area, &capacity)) break;
      // Room in ring bytes: each 8-bit device byte consumes two ring bytes.
      uint64_t room = s->to_8bit ? uint64_t(capacity) * 2 : capacity;
      uint32_t amount = uint32_t(room < s->buffered ? room : s->buffered);
      // Whole sample frames only: stereo with 8-bit capacity 1001 gives room 2002, trimmed to 2000
      // ring bytes, 1000 device bytes.
      amount -= amount % sample_frame;
      if (amount) DrainRing(s, static_cast<uint8_t*>(area), amount);
      s->unlock(s, s->to_8bit ? amount / 2 : amount);
      // Stops when nothing fits, so a full device cannot spin this loop.
      if (!amount) break;
    }
  }
  TaskUnlock(&h->sound_task);
}

uint32_t SoundPending(DecoderHandle* h) {
  if (!h || !h->open_track_count) return 0;
  ServiceSound(h);
  TaskLock(&h->sound_task);
  uint64_t pending = 0;
  for (uint32_t i = 0; i < h->open_track_count; ++i) {
    SoundStream* s = &h->track_states[i];
    // Ring bytes are halved for 8-bit devices so the total is in device bytes; the sum saturates
    // at 32 bits.
    pending += s->to_8bit ? s->buffered / 2 : s->buffered;
    if (s->queued) pending += s->queued(s);
  }
  TaskUnlock(&h->sound_task);
  return uint32_t(pending > 0xFFFFFFFFu ? 0xFFFFFFFFu : pending);
}

void SetSoundOn(DecoderHandle* h, int on) {
  if (!h || !h->open_track_count) return;
  TaskLock(&h->sound_task);
  const bool was_on = h->sound_playing != 0;
  uint32_t failed = 0;
  bool running = false;
  for (uint32_t i = 0; i < h->open_track_count; ++i) {
    SoundStream* s = &h->track_states[i];
    if (!s->on_off) continue;
    // A non-zero answer means the driver runs; on restarting from stopped, schedule_start and
    // late_offset are reset.
    if (s->on_off(s, on ? 1 : 0)) {
      running = true;
      if (!h->sound_playing) {
        h->schedule_start = 0;
        h->late_offset = 0;
      }
      h->sound_playing = 1;
    } else {
      // A zero answer primes the ring if sound was playing; when starting, it marks the track for
      // removal after the loop.
      if (was_on) PrimeRing(s);
      if (on) failed |= 1u << i;  // its device cannot start again: the track leaves
    }
  }
  // Streams without on_off never count as running.
  if (!running) h->sound_playing = 0;
  if (failed) DropTracks(h, failed);
  TaskUnlock(&h->sound_task);
}

void CheckSoundResync(DecoderHandle* h) {
  bool due = false;
  const uint32_t frame = h->current_frame;
  for (uint32_t i = 0; i < h->open_track_count; ++i) {
    SoundStream* s = &h->track_states[i];
    if (!AtomicGet(s->starved)) continue;
    AtomicSet(s->starved, 0u);
    // A starved flag is always cleared, but resynchronises only after frame 1 and before the final
    // flush.
    if (frame > 1 && frame <= s->prime_end_frame) due = true;
  }
  if (!due) return;
  h->sound_skips++;
  // Takes the read lock first, then the sound lock, and releases them in reverse order.
  TaskLock2(&h->read_task, &h->sound_task);
  SetSoundOn(h, 0);
  if (!h->preload_data && h->read_buffer) {
    ReadBuffer* r = &h->reader;
    // Reads ahead to 90% full or until a read makes no progress, so sound restarts with data
    // buffered.
    while (ReaderFillPercent(r) < 90 && r->idle(r) > 0) {
    }
  }
  h->schedule_start = 0;
  h->late_offset = 0;
  SetSoundOn(h, 1);
  TaskUnlock(&h->sound_task);
  TaskUnlock(&h->read_task);
}

void DecodeFrameAudio(DecoderHandle* h) {
  if (!h->open_track_count || !h->frame_data) return;
  bool locked = false;
  for (uint32_t i = 0; i < h->open_track_count; ++i) {
    SoundStream* s = &h->track_states[i];
    const uint8_t* coded;
    uint32_t coded_size, decoded_bytes;
    if (!FindAudioPacket(h->frame_data, h->frame_size, h->open_tracks[i], &coded, &coded_size, &decoded_bytes))
      continue;
    if (!coded || !decoded_bytes) continue;
    // The sound lock is taken only once a track has a packet, then held for the remaining tracks
    // so the service thread never drains a ring mid-append.
    if (!locked) {
      TaskLock(&h->sound_task);
      locked = true;
    }
    AudioDecodePacket(s->decoder, coded, coded_size, decoded_bytes, RingSink, s);
  }
  if (locked) TaskUnlock(&h->sound_task);
}

void PauseSoundForClose(DecoderHandle* h) {
  if (!h->open_track_count) return;
  TaskLock(&h->sound_task);
  for (uint32_t i = 0; i < h->open_track_count; ++i) {
    SoundStream* s = &h->track_states[i];
    if (s->pause) s->pause(s, 1);
  }
  TaskUnlock(&h->sound_task);
  // One last service pass, only if a frame was ever decoded.
  if (h->frames_decoded) ServiceSound(h);
}

void CloseSoundStreams(DecoderHandle* h) {
  // Takes no sound lock.
  for (uint32_t i = 0; i < h->open_track_count; ++i) ReleaseStream(&h->track_states[i]);
  h->open_track_count = 0;
  h->sound_playing = 0;
}

}  // namespace vell
