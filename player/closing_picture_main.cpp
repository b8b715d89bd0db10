// Draws the player's closing picture (224 x 252) and writes it as a one-frame YUV4MPEG2
// file (4:4:4), which the build encodes with vellconv and builds into the player.
//
//   vell_closing_picture OUT.y4m
//
// The picture: a night-blue gradient, a round play button with a glowing ring, the word
// VELL in large block letters and "VIDEO PLAYER" below it. Shapes are drawn with 4 x 4
// supersampling so that their edges are smooth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 224, kHeight = 252;

struct Rgb {
  double r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// 5 x 7 block letters of the words drawn.
const char* Glyph(char c) {
  switch (c) {
    case 'V': return "10001" "10001" "10001" "10001" "10001" "01010" "00100";
    case 'E': return "11111" "10000" "10000" "11110" "10000" "10000" "11111";
    case 'L': return "10000" "10000" "10000" "10000" "10000" "10000" "11111";
    case 'I': return "11111" "00100" "00100" "00100" "00100" "00100" "11111";
    case 'D': return "11110" "10001" "10001" "10001" "10001" "10001" "11110";
    case 'O': return "01110" "10001" "10001" "10001" "10001" "10001" "01110";
    case 'P': return "11110" "10001" "10001" "11110" "10000" "10000" "10000";
    case 'A': return "01110" "10001" "10001" "11111" "10001" "10001" "10001";
    case 'Y': return "10001" "10001" "01010" "00100" "00100" "00100" "00100";
    case 'R': return "11110" "10001" "10001" "11110" "10100" "10010" "10001";
    default: return "00000" "00000" "00000" "00000" "00000" "00000" "00000";
  }
}

// Coverage (0..1) of a text drawn with cells of `scale` pixels, centred at row `top`.
struct Text {
  std::string words;
  double scale;
  double top;
  double Width() const { return (words.size() * 6.0 - 1.0) * scale; }
  bool Covers(double x, double y) const {
    double left = (kWidth - Width()) / 2;
    double cx = (x - left) / scale, cy = (y - top) / scale;
    if (cx < 0 || cy < 0 || cy >= 7) return false;
    size_t letter = size_t(cx / 6);
    double in = cx - letter * 6.0;
    if (letter >= words.size() || in >= 5) return false;
    return Glyph(words[letter])[int(cy) * 5 + int(in)] == '1';
  }
};

Rgb Shade(double x, double y) {
  // Background: night blue at the top to deep violet at the bottom, a soft light behind
  // the button.
  const Rgb top{10, 18, 52}, bottom{40, 12, 60};
  Rgb c = Mix(top, bottom, y / kHeight);
  const double bx = kWidth / 2.0, by = 86, radius = 58;
  double d = std::hypot(x - bx, y - by);
  c = Mix(c, Rgb{70, 90, 170}, std::max(0.0, 1.0 - d / 110) * 0.35);
  // The ring and the button.
  if (d < radius + 6 && d >= radius) c = Mix(Rgb{255, 196, 64}, Rgb{255, 120, 40}, (y - (by - radius)) / (2 * radius));
  if (d < radius) c = Mix(Rgb{36, 60, 150}, Rgb{18, 28, 90}, (y - (by - radius)) / (2 * radius));
  // The play triangle, pointing right.
  const double tx0 = bx - 20, tx1 = bx + 30, th = 30;
  if (x >= tx0 && x <= tx1) {
    double half = th * (tx1 - x) / (tx1 - tx0);
    if (std::fabs(y - by) <= half) c = Rgb{250, 250, 245};
  }
  static const Text title{"VELL", 6, 160};
  static const Text line{"VIDEO PLAYER", 2, 220};
  if (title.Covers(x, y)) c = Mix(Rgb{255, 214, 90}, Rgb{255, 150, 50}, (y - title.top) / (7 * title.scale));
  if (line.Covers(x, y)) c = Rgb{200, 210, 240};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vell_closing_picture OUT.y4m\n");
    return 2;
  }
  std::vector<unsigned char> y(kWidth * kHeight), u(y.size()), v(y.size());
  for (int py = 0; py < kHeight; ++py) {
    for (int px = 0; px < kWidth; ++px) {
      Rgb sum{0, 0, 0};
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          Rgb c = Shade(px + (sx + 0.5) / 4, py + (sy + 0.5) / 4);
          sum.r += c.r, sum.g += c.g, sum.b += c.b;
        }
      double r = sum.r / 16, g = sum.g / 16, b = sum.b / 16;
      // Studio-range BT.601, as the player converts back.
      auto clamp = [](double s) { return (unsigned char)std::lround(std::min(255.0, std::max(0.0, s))); };
      size_t i = size_t(py) * kWidth + px;
      y[i] = clamp(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
      u[i] = clamp(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
      v[i] = clamp(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
    }
  }
  FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(f, "YUV4MPEG2 W%d H%d F10:1 Ip A1:1 C444\nFRAME\n", kWidth, kHeight);
  bool ok = std::fwrite(y.data(), 1, y.size(), f) == y.size() && std::fwrite(u.data(), 1, u.size(), f) == u.size() &&
            std::fwrite(v.data(), 1, v.size(), f) == v.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
