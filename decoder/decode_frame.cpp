// DecodeFrame: the current frame's sound into the track rings and its video into the plane
// set that is not current, with the statistics snapshots and timing of each frame.
#include <cstring>

#include "decoder/playback.h"
#include "decoder/sound_tracks.h"
#include "decoder/video_handle.h"

namespace vell {
namespace {

// Moves every window's entries one place back and stores this frame's snapshot first.
void ShiftWindows(DecoderHandle* h, uint32_t now) {
  const ReadBuffer& r = h->reader;
  const uint32_t values[WINDOW_COUNT] = {now,
                                         h->audio_ms,
                                         h->video_ms,
                                         h->blit_ms,
                                         AtomicGet(r.frame_read_ms),
                                         AtomicGet(r.idle_ms_foreground),
                                         AtomicGet(r.idle_ms_background)};
  const uint32_t n = h->window_frames;
  for (int w = 0; w < WINDOW_COUNT; ++w) {
    uint32_t* e = h->windows[w];
    if (n > 1) std::memmove(e + 1, e, (n - 1) * sizeof *e);
    e[0] = values[w];
  }
}

}  // namespace

int DecodeFrame(DecoderHandle* h) {
  if (!h) return 1;
  if (h->last_decoded_frame == h->current_frame) return 0;
  const uint32_t start = PlaybackNow();
  h->frame_start_time = h->slow_start = start;
  ShiftWindows(h, start);
  ReadBuffer* r = &h->reader;
  AtomicSet(r->copying, 1u);
  if (h->frames_decoded == 0) {
    h->first_frame_time = start;
    if (h->window_frames > 1 && h->file_rate_numerator)
      h->windows[WINDOW_TIME][1] = start - uint32_t(1000ull * h->file_rate_denominator / h->file_rate_numerator);
    AtomicSet(r->idle_ms_foreground, 0u);
    AtomicSet(r->idle_ms_background, 0u);
  } else {
    ServiceSound(h);
  }
  if (AtomicGet(r->read_error)) h->read_error = 1;
  if (h->read_error) {
    AtomicSet(r->copying, 0u);
    return 1;
  }

  DecodeFrameAudio(h);
  const uint32_t audio_end = PlaybackNow();
  if (h->video_on) {
    // After a skipped blit the map keeps the skipped frame's changes for the next blit.
    if (!h->blit_skipped) std::memset(h->changed_map, 0, h->map_count);
    TopUpReader(h);
    DecodeHandleVideo(h);
  }
  ServiceSound(h);

  h->frames_decoded++;
  h->rect_count = -1;
  const uint32_t end = PlaybackNow();
  if (!h->schedule_start) {
    h->schedule_start = end;
    h->schedule_frame = h->frames_decoded - 1;
  }
  h->audio_ms += audio_end - start;
  h->video_ms += end - audio_end;
  h->blit_start_time = end;
  h->last_decoded_frame = h->previous_frame = h->current_frame;
  AtomicSet(r->copying, 0u);
  return 0;
}

}  // namespace vell
