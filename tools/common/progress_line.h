// The progress line of the encoding tools on stderr: "frame N/TOTAL  F fps  M:SS left",
// redrawn in place on a terminal and written at most once a second (and for the last
// frame) into a log.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace vtools {

class ProgressLine {
 public:
  // `total` frames will be worked on; a quiet line prints nothing.
  void Start(uint32_t total, bool quiet);
  // Frame `current` (1-based) is being worked on and `done` frames are finished.
  void Update(uint32_t current, uint32_t done);
  // Ends a line that was being redrawn in place, so that other output starts on its own line.
  void Break();
  // Seconds since Start.
  double Seconds() const;

 private:
  using Clock = std::chrono::steady_clock;
  bool quiet_ = false;
  bool terminal_ = isatty(2);
  bool printed_ = false;
  uint32_t total_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_line_{};
};

}  // namespace vtools
