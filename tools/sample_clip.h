// A generated sample clip: gradients, a moving disc, scrolling text-like glyphs and a tone.
// Used by vellconv's generator mode, the tests and the benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace vsample {

// Frame `index` of a width x height clip as 32-bit pixels (blue in bits 0-7, green 8-15,
// red 16-23, alpha 24-31), rows of width pixels.
inline void MakeFrame(uint32_t width, uint32_t height, uint32_t index, uint32_t* out) {
  const double t = index / 25.0;
  const double cx = width * (0.5 + 0.35 * std::cos(t * 1.3));
  const double cy = height * (0.5 + 0.30 * std::sin(t * 1.7));
  const double radius = (width < height ? width : height) * 0.18 + 1;
  const uint32_t scroll = index * 2;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Background: diagonal gradients drifting over time.
      int r = int((x * 255) / (width > 1 ? width - 1 : 1));
      int g = int((y * 255) / (height > 1 ? height - 1 : 1));
      int b = int(128 + 100 * std::sin((x + y + index * 3) * 0.02));
      // Text band: 6x8 glyph cells with a deterministic bit pattern, scrolling left.
      if (y >= height * 3 / 4 && y < height * 3 / 4 + 16) {
        uint32_t gx = (x + scroll) / 6, gy = (y - height * 3 / 4) / 8;
        uint32_t cell = (gx * 2654435761u) ^ (gy * 40503u);
        uint32_t bit = ((x + scroll) % 6) + 6 * ((y - height * 3 / 4) % 8);
        bool ink = ((x + scroll) % 6) < 5 && ((cell >> (bit % 29)) & 1) && (cell & 0x300);
        r = g = b = ink ? 20 : 235;
      }
      // The moving disc.
      double dx = x - cx, dy = y - cy;
      uint32_t a = 255;
      if (dx * dx + dy * dy < radius * radius) {
        r = 230, g = 60 + int(40 * std::sin(t)), b = 40;
        a = 128;
      }
      out[size_t(y) * width + x] = uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | a << 24;
    }
  }
}

// Interleaved 16-bit PCM of the clip's tone (a 440 Hz note with a slow vibrato, the second
// channel a fifth above), starting at sample `first`.
inline void MakeTone(uint32_t rate, uint32_t channels, uint64_t first, uint32_t samples, int16_t* out) {
  for (uint32_t i = 0; i < samples; ++i) {
    double s = double(first + i) / rate;
    double v = 0.4 * std::sin(2 * M_PI * 440 * s + 2 * std::sin(2 * M_PI * 5 * s));
    out[i * channels] = int16_t(v * 32767);
    if (channels == 2) out[i * channels + 1] = int16_t(0.3 * std::sin(2 * M_PI * 660 * s) * 32767);
  }
}

}  // namespace vsample
