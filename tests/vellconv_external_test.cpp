// vellconv on YUV4MPEG2 written by another program (GStreamer's test source and its
// YUV4MPEG2 muxer): the encoded file decodes back to the source picture.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

// Holds what the test compares from a YUV4MPEG2 file: picture size, the text after F (for example
// "15:1") and the luma of each whole frame; chroma is counted only so that it can be skipped.
struct Y4m {
  uint32_t width = 0, height = 0;
  std::string rate;
  std::vector<std::vector<uint8_t>> lumas;  // each frame's Y plane
};

// Reads the header words W, H, F and C and every frame's luma plane.
Y4m ParseY4m(const std::vector<uint8_t>& d) {
  Y4m y;
  // The stream header runs up to the first newline; the buffer is copied into a string only to
  // search it.
  size_t eol = std::string(d.begin(), d.end()).find('\n');
  std::string header(d.begin(), d.begin() + eol);
  // With no C word the layout is taken as 4:2:0.
  std::string colour = "420";
  size_t at = 0;
  while (at < header.size()) {
    size_t sp = header.find(' ', at);
    std::string word = header.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
    // Words are told apart by their first letter only, so words starting with any other letter
    // (interlacing, aspect, X extensions) are read and ignored.
    if (word[0] == 'W') y.width = std::stoul(word.substr(1));
    if (word[0] == 'H') y.height = std::stoul(word.substr(1));
    if (word[0] == 'F') y.rate = word.substr(1);
    if (word[0] == 'C') colour = word.substr(1);
    at = sp == std::string::npos ? header.size() : sp + 1;
  }
  size_t luma = size_t(y.width) * y.height;
  // Chroma bytes per frame, matched by prefix (rfind at 0): 4:2:2 counts as luma, 4:4:4 as twice
  // luma, and anything else as two 4:2:0 planes with halves rounded up, e.g. 176x144 gives 2 * (88
  // * 72) = 12672.
  size_t chroma = colour.rfind("422", 0) == 0 ? luma : colour.rfind("444", 0) == 0 ? 2 * luma
                  : 2 * (((y.width + 1) / 2) * ((y.height + 1) / 2));
  size_t pos = eol + 1;
  while (pos < d.size()) {
    while (pos < d.size() && d[pos] != '\n') ++pos;  // "FRAME" and its parameters
    // Steps past the newline that ends the frame header.
    ++pos;
    // A trailing frame too short to hold luma and chroma is dropped, not read past the end.
    if (pos + luma + chroma > d.size()) break;
    y.lumas.emplace_back(d.begin() + pos, d.begin() + pos + luma);
    // Chroma is not kept; only luma is compared.
    pos += luma + chroma;
  }
  return y;
}

// Peak signal to noise ratio in dB over a's length, peak 255; identical planes return 99 instead
// of an infinite value. The 40 dB bar below means a mean squared error under about 6.5 (65025 /
// 6.5 is about 10004, log10 about 4.0).
double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  // The byte difference is promoted to int, so negative differences square correctly.
  for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * (a[i] - b[i]);
  se /= double(a.size());
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / se);
}

TEST(VellconvExternal, GStreamerClipsEncodeAndDecodeBack) {
  // Missing GStreamer elements skip the test instead of failing it.
  if (vtest::RunCommand("gst-inspect-1.0 y4menc >/dev/null 2>&1 && gst-inspect-1.0 videotestsrc >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "GStreamer's videotestsrc and y4menc are not installed (scripts/setup.sh installs them)";
  // GStreamer's names for 4:2:0, 4:2:2 and 4:4:4, each encoded and decoded in its own temporary
  // directory.
  for (const char* format : {"I420", "Y42B", "Y444"}) {
    SCOPED_TRACE(format);
    vtest::TempDir dir;
    std::string src = dir.File("src.y4m"), vel = dir.File("out.vel"), dec = dir.File("dec.y4m");
    std::string gst = "gst-launch-1.0 -q videotestsrc num-buffers=30 pattern=ball ! video/x-raw,width=176,height=144,"
                      "framerate=15/1,format=" + std::string(format) + " ! y4menc ! filesink location=" + src + " 2>&1";
    std::string text;
    ASSERT_EQ(vtest::RunCommand(gst, &text), 0) << text;
    // Encode at -r 1500, then decode with velldump video to YUV4MPEG2; output text is kept for the
    // failure message.
    ASSERT_EQ(vtest::RunCommand(vtest::BuiltProgram("tools/vellconv") + " " + src + " -o " + vel +
                                    " -r 1500 --quiet 2>&1", &text), 0) << text;
    ASSERT_EQ(vtest::RunCommand(vtest::BuiltProgram("tools/velldump") + " video " + vel + " " + dec + " 2>&1", &text), 0)
        << text;
    Y4m in = ParseY4m(vtest::ReadFile(src)), out = ParseY4m(vtest::ReadFile(dec));
    // The source must hold all 30 buffers asked for, and the decoded file the same count.
    ASSERT_EQ(in.lumas.size(), 30u);
    ASSERT_EQ(out.lumas.size(), in.lumas.size());
    EXPECT_EQ(out.width, in.width);
    EXPECT_EQ(out.height, in.height);
    // The rate is compared as text, so the decoded header must carry the same
    // numerator:denominator words.
    EXPECT_EQ(out.rate, in.rate);
    // Each frame's luma must stay above 40 dB.
    for (size_t f = 0; f < in.lumas.size(); ++f) EXPECT_GT(LumaPsnr(in.lumas[f], out.lumas[f]), 40.0) << "frame " << f;
  }
}

}  // namespace
