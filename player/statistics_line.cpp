// The /Q statistics line.
#include <cstdio>

#include "player/engine.h"

namespace vell {

const char kStatisticsSample[] =
    "Fre: 2000, FPS: 100.0, Buf: 100%, Vid: 55%, Aud: 55%, Blit: 55%, Read: 55%, Back: 55%, Rate: 1000000";

std::string StatisticsLine(const PlayerStats& s) {
  // A zero elapsed time counts as 1 ms, so none of the divisions below can divide by zero.
  const uint64_t elapsed = s.elapsed_ms ? s.elapsed_ms : 1;
  auto percent = [&](uint64_t ms) { return int(ms * 100 / elapsed); };
  // Frames per second in tenths, so one decimal can be printed without floating point: 250 frames
  // in 2500 ms give 250 * 10000 / 2500 = 1000, printed as 100.0.
  const uint64_t fps10 = uint64_t(s.frames) * 10000 / elapsed;
  // The fill ratio is taken in tenths of a percent and then rounded: 49 of 99 gives 50 * 1000 /
  // 100 = 500, then (500 + 5) / 10 = 50%. The +1 on both sides keeps a zero target from dividing
  // by zero.
  const int buffer = int(((uint64_t(s.filled) + 1) * 1000 / (uint64_t(s.fill_target) + 1) + 5) / 10);
  char text[256];
  std::snprintf(text, sizeof text,
                "Fr: %i, FPS: %i.%0i, Buf: %i%%, Vid: %i%%, Aud: %i%%, Blit: %i%%, Read: %i%%, Back: %i%%, Rate: %i",
                int(s.frame), int(fps10 / 10), int(fps10 % 10), buffer, percent(s.video_ms),
                percent(s.audio_ms), percent(s.blit_ms), percent(uint64_t(s.frame_read_ms) + s.idle_read_ms),
                percent(s.background_read_ms), int(s.data_rate));
  return text;
}

}  // namespace vell
