// Frame pacing, blit skipping and the playback statistics of a decoder handle.
//
// The schedule: frame f (counted in frames_decoded) is due
//   (f - schedule_frame) x 1000 x rate_denominator / rate_numerator ms
// after schedule_start, shifted by late_offset. Without sound a frame more than two periods
// late restarts the schedule from the present; with sound the lateness becomes the offset,
// which then falls to 0 over about a second of frames while late blits are skipped.
#include <algorithm>

#include "convert/yuv_convert.h"
#include "decoder/playback.h"
#include "decoder/sound_tracks.h"

namespace vell {
namespace {

void StartSchedule(DecoderHandle* h, uint32_t now) {
  h->schedule_start = now;
  h->schedule_frame = h->frames_decoded - 1;
}

// Milliseconds after schedule_start at which the next frame is due. The product is taken in
// 64 bits: in 32 bits it wraps after 4294 frames at a 1001 denominator (about 143 s at
// 30000/1001), which would make the schedule jump by that much.
int64_t Due(const DecoderHandle* h) {
  const uint64_t frames = uint32_t(h->frames_decoded - h->schedule_frame);
  return int64_t(frames * 1000 * h->rate_denominator / h->rate_numerator);
}

// Milliseconds since schedule_start, less the late offset.
int32_t Elapsed(const DecoderHandle* h, uint32_t now) { return int32_t(now - h->late_offset - h->schedule_start); }

bool Streaming(const DecoderHandle* h) { return !h->preload_data && h->read_buffer; }

}  // namespace

int ShouldWait(DecoderHandle* h) {
  if (!h) return 0;
  if (!h->frames_decoded && !h->paused) return 0;
  if (h->read_error) return 0;
  if (!h->schedule_start) StartSchedule(h, PlaybackNow());
  if (h->open_track_count) ServiceSound(h);
  CloseTimers(h, false);
  const bool tracks = h->open_track_count != 0;
  if (!h->paused && !(tracks && !h->sound_playing)) {
    if (!h->rate_numerator) return 0;
    const uint32_t now = PlaybackNow();
    const int64_t due = Due(h);
    const int64_t elapsed = Elapsed(h, now);
    if (elapsed >= due) {
      const int64_t late = elapsed - due;
      if (late > int64_t(h->late_threshold)) {
        if (!tracks) {
          StartSchedule(h, now);
        } else {
          h->late_offset = uint32_t(late);
          h->late_step = uint32_t(uint64_t(late) * h->rate_denominator / h->rate_numerator);
        }
      }
      if (h->late_offset < h->late_step)
        h->late_offset = 0;
      else
        h->late_offset -= h->late_step;
      return 0;
    }
  }
  // Not due yet: read ahead meanwhile when the reader is free.
  if (Streaming(h) && TaskTryLock(&h->read_task)) {
    h->reader.idle(&h->reader);
    TaskUnlock(&h->read_task);
  }
  return 1;
}

int CopyFrame(DecoderHandle* h, void* destination, int32_t pitch, int32_t height, int32_t x, int32_t y,
              uint32_t flags) {
  if (!h || !destination) return 0;
  flags |= h->open_flags & (OPEN_SCALE_CODE | OPEN_GRAYSCALE | DECODE_SWAP_CHROMA | OPEN_NO_MMX);
  const int code = int(flags & 15);
  const int bpp = YuvBytesPerPixel(code);
  int display_w, display_h;
  YuvDisplaySize(int((flags >> OPEN_SCALE_SHIFT) & 7), int(h->coded_width), int(h->coded_height), &display_w,
                 &display_h);
  const int64_t dest_w = bpp ? std::abs(int64_t(pitch)) / bpp : 0;
  const int64_t left = std::max<int64_t>(x, 0), right = std::min<int64_t>(int64_t(x) + display_w, dest_w);
  const int64_t top = std::max<int64_t>(y, 0), bottom = std::min<int64_t>(int64_t(y) + display_h, height);
  if (right <= left || bottom <= top) return 0;

  int result = 0;
  if (h->open_track_count && h->rate_numerator && !h->paused) {
    const uint32_t now = PlaybackNow();
    if (!h->schedule_start) StartSchedule(h, now);
    const uint64_t due = uint64_t(Due(h));
    const uint32_t elapsed = uint32_t(Elapsed(h, now));
    if (elapsed < due) {
      h->blit_skipped = 0;
    } else if (elapsed - due <= h->late_threshold) {
      h->skip_run = 0;
      h->blit_skipped = 0;
    } else if (++h->skip_run > 3) {
      h->skip_run = 0;  // at most three blits in a row are skipped
      h->blit_skipped = 0;
    } else if ((flags | h->open_flags) & OPEN_NEVER_SKIP) {
      h->blit_skipped = 0;
      result = 1;  // copied although late
    } else {
      h->blit_skipped = 1;
      h->skipped_blits++;
      return 1;
    }
  }

  // The blit happens: whatever the map collected since a skipped blit is converted now.
  h->blit_skipped = 0;
  AtomicSet(h->reader.copying, 1u);
  TopUpReader(h);
  YuvTarget target{static_cast<uint8_t*>(destination), pitch, int(dest_w), height, x, y};
  YuvSource source{h->yuv_planes[h->plane_set], int(h->luma_pitch), int(h->luma_rows),
                   (h->open_flags & OPEN_ALPHA) ? h->alpha_planes[h->plane_set] : nullptr};
  YuvConvert(target, source, 0, 0, int(h->coded_width), int(h->coded_height), flags, h->changed_map,
             int(h->map_stride));
  h->last_copy_flags = flags;
  AtomicSet(h->reader.copying, 0u);
  return result;
}

int SetPaused(DecoderHandle* h, int paused) {
  if (!h) return 0;
  CloseTimers(h, false);
  const uint32_t on = paused ? 1 : 0;
  if (h->paused && !on) {
    h->schedule_start = 0;  // the schedule restarts at the next frame
    h->late_offset = 0;
  }
  h->paused = on;
  if (h->open_track_count) {
    TaskLock(&h->sound_task);
    for (uint32_t i = 0; i < h->open_track_count; ++i) {
      SoundStream* s = &h->track_states[i];
      if (s->pause) s->pause(s, int(on));
    }
    TaskUnlock(&h->sound_task);
    if (h->frames_decoded) ServiceSound(h);
  }
  return int(h->paused);
}

void GetPlaybackSummary(DecoderHandle* h, PlaybackSummary* s) {
  *s = PlaybackSummary{};
  if (!h) return;
  CloseTimers(h, false);
  const ReadBuffer& r = h->reader;
  s->width = h->width;
  s->height = h->height;
  s->playback_ms = h->frames_decoded ? PlaybackNow() - h->first_frame_time : 0;
  s->file_rate_numerator = h->file_rate_numerator;
  s->file_rate_denominator = h->file_rate_denominator;
  s->rate_numerator = h->rate_numerator;
  s->rate_denominator = h->rate_denominator;
  s->open_ms = h->open_ms;
  s->total_frames = h->frame_count;
  s->frames_played = h->frames_decoded;
  s->skipped_frames = 0;
  s->skipped_blits = h->skipped_blits;
  s->sound_skips = h->sound_skips;
  s->blit_ms = h->blit_ms;
  s->read_ms = AtomicGet(r.frame_read_ms);
  s->video_ms = h->video_ms;
  s->audio_ms = h->audio_ms;
  s->idle_read_ms = AtomicGet(r.idle_ms_foreground);
  s->background_read_ms = AtomicGet(r.idle_ms_background);
  s->device_speed = uint32_t(std::min<uint64_t>(AtomicGet(r.total_bytes) * 1000 / (uint64_t(AtomicGet(r.read_ms)) + 1),
                                                0xFFFFFFFFu));
  s->slowest_ms = h->slowest_ms;
  s->second_slowest_ms = h->second_slowest_ms;
  s->slowest_frame = h->slowest_frame;
  s->second_slowest_frame = h->second_slowest_frame;
  const uint64_t data = h->body_size > FrameOffset(h, 0) ? h->body_size - FrameOffset(h, 0) : 0;
  s->average_data_rate = uint32_t(std::min<uint64_t>(
      data * h->file_rate_numerator / (uint64_t(h->frame_count) * h->file_rate_denominator), 0xFFFFFFFFu));
  s->average_frame_size = uint32_t(data / h->frame_count);
  s->total_memory = uint32_t(std::min<uint64_t>(h->total_memory, 0xFFFFFFFFu));
  s->input_memory = r.capacity;
  s->highest_input_memory = AtomicGet(r.max_fill);
  s->peak_data_rate = h->peak_window_bytes;
  s->peak_frame = h->peak_window_frame + 1;
}

void GetRealtimeStats(DecoderHandle* h, RealtimeStats* s, uint32_t n) {
  *s = RealtimeStats{};
  if (!h) return;
  CloseTimers(h, false);
  if (n == 0 || n >= h->window_frames) n = h->window_frames - 1;
  if (n > h->current_frame) n = h->current_frame - 1;
  if (n == 0 && h->window_frames > 1) n = 1;
  const ReadBuffer& r = h->reader;
  auto over = [h, n](int w) { return h->windows[w][0] - h->windows[w][n]; };
  s->frame = h->previous_frame;
  s->rate_numerator = h->rate_numerator;
  s->rate_denominator = h->rate_denominator;
  s->frames = n;
  s->elapsed_ms = std::max<uint32_t>(over(WINDOW_TIME), 1);
  s->video_ms = over(WINDOW_VIDEO_MS);
  s->audio_ms = over(WINDOW_AUDIO_MS);
  s->frame_read_ms = over(WINDOW_FRAME_READ_MS);
  s->idle_read_ms = over(WINDOW_IDLE_FOREGROUND_MS);
  s->background_read_ms = over(WINDOW_IDLE_BACKGROUND_MS);
  s->blit_ms = over(WINDOW_BLIT_MS);
  s->fill_target = AtomicGet(r.fill_target);
  s->filled = AtomicGet(r.filled);
  // Index entries as stored, key bits included; a 1-frame window has no frames to span.
  if (n && h->current_frame >= n && h->current_frame <= h->frame_count) {
    const uint64_t bytes = uint32_t(h->frame_index[h->current_frame] - h->frame_index[h->current_frame - n]);
    s->data_rate = uint32_t(std::min<uint64_t>(
        bytes * h->file_rate_numerator / (uint64_t(n) * h->file_rate_denominator), 0xFFFFFFFFu));
  }
}

}  // namespace vell
