// The headless play loop.
#include "tools/common/play_loop.h"

#include <chrono>
#include <thread>
#include <vector>

#include "convert/yuv_convert.h"
#include "kepmem.h"

namespace vtools {

using namespace vell;

bool PlayFile(const PlayOptions& o, PlayResult* r) {
  *r = PlayResult{};
  // Options become open flags. The frame-rate and track presets are set through their own calls
  // before DecoderOpenFile, and the matching flag is raised with each.
  uint32_t flags = o.never_skip ? OPEN_NEVER_SKIP : 0;
  if (o.preset_rate) {
    PresetFrameRate(o.rate_numerator, o.rate_denominator);
    flags |= OPEN_PRESET_RATE;
  }
  if (o.track_set) {
    PresetTracks(1, &o.track_id);
    flags |= OPEN_PRESET_TRACKS;
  }
  // Buffer formats 5 through 8 open the file with OPEN_ALPHA.
  if (o.format >= 5 && o.format <= 8) flags |= OPEN_ALPHA;
  DecoderHandle* h = DecoderOpenFile(o.path.c_str(), flags);
  if (!h) {
    r->error = GetDecoderError();
    return false;
  }
  r->tracks_playing = h->open_track_count;

  // The memory buffer: the display size in the buffer's format (YV12: its three planes).
  const int bpp = YuvBytesPerPixel(o.format);
  const int32_t pitch = int32_t(h->width) * bpp;
  // Format 15 gets twice pitch × height bytes, to hold the planes beyond the first.
  std::vector<uint8_t> screen(size_t(pitch) * h->height * (o.format == 15 ? 2 : 1));

  // A seek of 0 or 1 starts at frame 1, so no GotoFrame call is needed.
  if (o.seek > 1) GotoFrame(h, o.seek, 0);
  for (;;) {
    while (ShouldWait(h)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A non-zero result from DecodeFrame ends the loop as a read error; the summary and sound
    // drain below still run.
    if (DecodeFrame(h)) {
      r->read_error = true;
      break;
    }
    const int copied = CopyFrame(h, screen.data(), pitch, int32_t(h->height), 0, 0, uint32_t(o.format));
    r->copies++;
    // Only copies that returned non-zero are sorted by blit_skipped, into skipped and late copies.
    if (copied && h->blit_skipped) r->skipped++;
    if (copied && !h->blit_skipped) r->late_copies++;
    r->rectangles += uint32_t(GetChangedRects(h, 0));
    // The loop checks for the last frame before NextFrame, so it never steps past frame_count.
    if (h->current_frame == h->frame_count) break;
    NextFrame(h);
  }
  GetPlaybackSummary(h, &r->summary);

  const uint32_t start = KEPTimerRead();
  // This waits in 5 ms steps until no sound is pending or drain_limit_ms has passed; sound_left
  // keeps the last pending amount.
  while ((r->sound_left = SoundPending(h)) && KEPTimerRead() - start < o.drain_limit_ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  DecoderClose(h);
  return true;
}

}  // namespace vtools
