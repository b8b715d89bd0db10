// The player's playback summary text, shared by every program that prints it.
#include <cstdarg>
#include <cstdio>

#include "decoder/playback.h"
#include "kephelp.h"

namespace vell {
namespace {

// A value in tenths as "%i.%01i" (truncated).
std::string Tenths(uint64_t tenths) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%01llu", (unsigned long long)(tenths / 10),
                (unsigned long long)(tenths % 10));
  return text;
}

void Append(std::string* out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *out += line;
}

}  // namespace

std::string PlaybackSummaryText(const PlaybackSummary& s, const char* blitting_style, uint32_t screen_width,
                                uint32_t screen_height, uint32_t screen_bits) {
  const uint64_t playback = s.playback_ms ? s.playback_ms : 1;
  auto percent = [playback](uint32_t ms) { return Tenths(uint64_t(ms) * 1000 / playback); };
  auto rate_of = [](uint32_t ms) { return Tenths(10000 / uint64_t(ms ? ms : 1)); };
  const std::string file_rate =
      Tenths(s.file_rate_denominator ? uint64_t(s.file_rate_numerator) * 10 / s.file_rate_denominator : 0);
  const std::string played = s.rate_numerator && s.rate_denominator
                                 ? Tenths(uint64_t(s.rate_numerator) * 10 / s.rate_denominator) + " frames/sec"
                                 : std::string("As fast as possible");
  char playback_time[64], open_time[64];
  GetElapsedTime(playback_time, s.playback_ms);
  GetElapsedTime(open_time, s.open_ms);

  std::string t;
  Append(&t, "Video: %u x %u at %s frames/sec\n", s.width, s.height, file_rate.c_str());
  Append(&t, "Total frames: %u\n\n", s.total_frames);
  Append(&t, "Total frames played: %u\n", s.frames_played);
  Append(&t, "Frame rate played: %s\n", played.c_str());
  Append(&t, "Frame rate obtained: %s frames/sec\n", Tenths(uint64_t(s.frames_played) * 10000 / playback).c_str());
  Append(&t, "Skipped frames: %u\n", s.skipped_frames);
  Append(&t, "Skipped blits: %u\n", s.skipped_blits);
  Append(&t, "Sound skips: %u\n\n", s.sound_skips);
  Append(&t, "Percentage spent decompressing video: %s\n", percent(s.video_ms).c_str());
  Append(&t, "Percentage spent decompressing audio: %s\n", percent(s.audio_ms).c_str());
  Append(&t, "Percentage spent blitting: %s\n", percent(s.blit_ms).c_str());
  Append(&t, "Percentage spent reading: %s\n", percent(s.read_ms).c_str());
  Append(&t, "Percentage spent reading while idle: %s\n", percent(s.idle_read_ms).c_str());
  Append(&t, "Percentage spent reading in background: %s\n", percent(s.background_read_ms).c_str());
  Append(&t, "Speed of playback device: %u bytes/sec\n\n", s.device_speed);
  Append(&t, "Total playback time: %s\n", playback_time);
  Append(&t, "Total open time: %s\n", open_time);
  Append(&t, "Slowest frame: %u (%s frames/sec)\n", s.slowest_frame, rate_of(s.slowest_ms).c_str());
  if (s.frames_played >= 2)
    Append(&t, "Second slowest frame: %u (%s frames/sec)\n", s.second_slowest_frame,
           rate_of(s.second_slowest_ms).c_str());
  Append(&t, "\nAverage data rate: %u\n", s.average_data_rate);
  Append(&t, "Average frame size: %u\n", s.average_frame_size);
  Append(&t, "Peak data rate: %u bytes/sec (frame: %u)\n\n", s.peak_data_rate, s.peak_frame);
  Append(&t, "Total memory used: %u\n", s.total_memory);
  Append(&t, "Total input memory: %u\n", s.input_memory);
  Append(&t, "Highest input memory used: %u\n\n", s.highest_input_memory);
  Append(&t, "Blitting style: %s\n", blitting_style ? blitting_style : "");
  Append(&t, "Video mode: %u x %u at %u bits\n", screen_width, screen_height, screen_bits);
  return t;
}

}  // namespace vell
