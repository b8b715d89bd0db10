// Seeking: key-frame search, positioning the handle on any frame with every frame it
// depends on decoded, and switching video decoding off.
#include "decoder/playback.h"

namespace vell {

uint32_t FindKeyFrame(const DecoderHandle* h, uint32_t n, uint32_t flags) {
  if (!h || n == 0 || n > h->frame_count) return 0;
  auto key = [h](uint32_t f) { return FrameIsKey(h, f - 1); };
  if (!(flags & 0x80) && key(n)) return n;
  switch (flags & 0x7F) {
    case 0:  // backwards; frame 1 counts as a key frame
      if (n == 1) return 0;
      for (uint32_t f = n - 1; f >= 2; --f)
        if (key(f)) return f;
      return 1;
    case 1:  // forwards
      for (uint32_t f = n + 1; f <= h->frame_count; ++f)
        if (key(f)) return f;
      return 0;
    case 2: {  // nearest, the earlier one first
      uint32_t back = n - 1, ahead = n + 1;
      while (back >= 1 || ahead <= h->frame_count) {
        if (back >= 1 && key(back)) return back;
        if (ahead <= h->frame_count && key(ahead)) return ahead;
        if (back >= 1) --back;
        ++ahead;
      }
      return 0;
    }
    default:
      return 0;
  }
}

int SetVideoOn(DecoderHandle* h, int on) {
  if (!h) return 0;
  const int was = int(h->video_on);
  h->video_on = on ? 1 : 0;
  return was;
}

void GotoFrame(DecoderHandle* h, uint32_t n, uint32_t flags) {
  if (!h) return;
  if (n == 0) n = 1;
  if (n > h->frame_count) n = h->frame_count;
  AtomicSet(h->reader.copying, 1u);
  uint32_t s = n;
  if (!(flags & GOTO_NO_PREROLL) && h->open_track_count) {
    // One second of frames earlier, for the sound.
    const uint64_t second = h->rate_denominator
                                ? (uint64_t(h->rate_numerator) + h->rate_denominator - 1) / h->rate_denominator
                                : 0;
    s = second < n ? uint32_t(n - second) : 1;
  }
  if (n == h->current_frame) {
    AtomicSet(h->reader.copying, 0u);
    return;
  }
  if ((flags & GOTO_EXACT) && (flags & GOTO_NO_PREROLL)) {
    LoadFrame(h, n);
    AtomicSet(h->reader.copying, 0u);
    return;
  }
  uint32_t k = (flags & GOTO_EXACT) ? n : FindKeyFrame(h, n, 0);
  if (k == 0) k = 1;  // frame 1 is where decoding can always start
  const int video = int(h->video_on);
  if (!(s < k && video)) s = k;
  // Frames before the key frame are decoded for their sound only.
  const uint32_t cur = h->current_frame;
  if (!(cur >= s && cur <= n)) LoadFrame(h, s);
  if (h->current_frame != n && !h->read_error) {
    TaskLock(&h->sound_task);
    const bool sound_was_on = h->sound_playing != 0;
    if (sound_was_on) SetSoundOn(h, 0);
    // The sound before the seek is gone: an underrun it had is no reason to resynchronise.
    for (uint32_t i = 0; i < h->open_track_count; ++i) AtomicSet(h->track_states[i].starved, 0u);
    h->video_on = video && h->current_frame >= k;
    if (h->last_decoded_frame != h->current_frame) {
      DecodeFrame(h);
      h->blit_skipped = 1;
    }
    for (;;) {
      NextFrame(h);
      if (h->current_frame == n || h->read_error) break;
      if (h->current_frame == k) h->video_on = video;
      DecodeFrame(h);
      h->blit_skipped = 1;  // the changed map accumulates until the next blit
    }
    h->schedule_start = 0;
    h->video_on = video;
    TaskUnlock(&h->sound_task);
    if (sound_was_on) SetSoundOn(h, 1);
  }
  AtomicSet(h->reader.copying, 0u);
}

}  // namespace vell
