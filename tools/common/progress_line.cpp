/*
 * Reports frame progress on stderr against a start time. Start sets the total and the clock.
 * Update derives the rate and remaining time from the finished frames, and Break ends a line that
 * was redrawn in place before other output follows.
 */
#include "tools/common/progress_line.h"

#include <cstdio>

namespace vtools {

void ProgressLine::Start(uint32_t total, bool quiet) {
  total_ = total;
  quiet_ = quiet;
  start_ = Clock::now();
}

double ProgressLine::Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

void ProgressLine::Update(uint32_t current, uint32_t done) {
  if (quiet_) return;
  double secs = Seconds();
  // For example, 50 frames done in 2 s gives 25 fps; with a total of 300, (300 − 50) / 25 = 10 s,
  // shown as "0:10".
  double fps = secs > 0 ? done / secs : 0;
  double left = fps > 0 ? (double(total_) - done) / fps : 0;
  if (left < 0) left = 0;
  Clock::time_point now = Clock::now();
  if (terminal_) {
    std::fprintf(stderr, "\rframe %u/%u  %.1f fps  %d:%02d left   ", current, total_, fps, int(left) / 60,
                 int(left) % 60);
    printed_ = true;
  } else if (current >= total_ || now - last_line_ >= std::chrono::seconds(1)) {
    std::fprintf(stderr, "frame %u/%u  %.1f fps  %d:%02d left\n", current, total_, fps, int(left) / 60,
                 int(left) % 60);
    last_line_ = now;
  }
}

void ProgressLine::Break() {
  if (printed_) std::fputc('\n', stderr);
  printed_ = false;
}

}  // namespace vtools
