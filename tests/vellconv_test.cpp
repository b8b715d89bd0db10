// vellconv end to end: YUV4MPEG2 layouts and WAV in, Vell out; the luma survives the
// YUV-to-RGB-to-YUV trip; Ctrl-C leaves a consistent shorter file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "decoder/video.h"
#include "foundation/container.h"
#include "tests/testutil.h"

namespace {

using namespace vell;

using vtest::WriteWav;
using vtest::WriteY4m;

std::string Conv() { return vtest::BuiltProgram("tools/vellconv"); }

TEST(Vellconv, Y4mLayoutsAndWavTracks) {
  struct Case {
    const char* colour;
    std::string extra;
    uint32_t want_flags;
  } cases[] = {
      {"420jpeg", "", 0},
      {"422", " -s 3", 3u << 28},
      {"444", " -g", VIDEO_GRAYSCALE},
      {"444alpha", "", VIDEO_ALPHA},
      {"mono", "", VIDEO_GRAYSCALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    vtest::TempDir dir;
    std::string in = WriteY4m(dir.File("in.y4m"), c.colour, 40, 30, 6);
    std::string wav1 = WriteWav(dir.File("a.wav"), 11025, 1, 8, 4000);
    std::string wav2 = WriteWav(dir.File("b.wav"), 22050, 2, 16, 9000);
    std::string out = dir.File("out.vel");
    std::string cmd = Conv() + " " + in + " -a " + wav1 + " -a " + wav2 + " -o " + out + " --quiet -r 800" + c.extra +
                      " 2>&1";
    std::string text;
    ASSERT_EQ(vtest::RunCommand(cmd, &text), 0) << text;
    auto f = vtest::ReadFile(out);
    ASSERT_GE(f.size(), kHeaderSize);
    VellHeader h = ParseHeader(f.data());
    EXPECT_EQ(h.frame_count, 6u);
    EXPECT_EQ(h.width, 40u);
    EXPECT_EQ(h.height, 30u);
    EXPECT_EQ(h.rate_numerator, 30u);
    EXPECT_EQ(h.video_flags, c.want_flags);
    ASSERT_EQ(h.track_count, 2u);
    EXPECT_EQ(ReadLE32(&f[TrackFormatOffset(2)]), 11025u | TRACK_DCT);
    EXPECT_EQ(ReadLE32(&f[TrackFormatOffset(2) + 4]), 22050u | TRACK_16BIT | TRACK_STEREO | TRACK_DCT);
  }
}

TEST(Vellconv, LumaSurvivesTheRgbTrip) {
  vtest::TempDir dir;
  const uint32_t w = 48, h = 32;
  std::string in = WriteY4m(dir.File("in.y4m"), "420jpeg", w, h, 2);
  std::string out = dir.File("out.vel");
  std::string text;
  ASSERT_EQ(vtest::RunCommand(Conv() + " " + in + " -o " + out + " --quiet -r 20000 2>&1", &text), 0) << text;
  auto f = vtest::ReadFile(out);
  VellHeader hd = ParseHeader(f.data());
  ASSERT_EQ(hd.frame_count, 2u);
  PlaneGeometry g = ComputeGeometry(w, h);
  size_t luma = size_t(g.luma_pitch) * g.luma_rows;
  std::vector<uint8_t> dst(luma * 3 / 2), ref(dst.size()), map(64);
  std::vector<std::vector<uint8_t>> bundles(kBundleCount);
  VideoFrameContext ctx{};
  for (int i = 0; i < kBundleCount; ++i) {
    bundles[i].resize(BundleBufferSize(i, g.luma_pitch));
    ctx.bundle_buffers[i] = bundles[i].data();
  }
  uint32_t start = EntryOffset(ReadLE32(&f[FrameIndexOffset(0)]));
  uint32_t end = EntryOffset(ReadLE32(&f[FrameIndexOffset(0) + 4]));
  ctx.packet = f.data() + start, ctx.packet_size = end - start;
  ctx.coded_width = w, ctx.coded_height = h, ctx.luma_pitch = g.luma_pitch, ctx.luma_rows = g.luma_rows;
  ctx.dest_planes = dst.data(), ctx.ref_planes = ref.data(), ctx.changed_map = map.data();
  ctx.file_video_flags = hd.video_flags;
  ASSERT_EQ(DecodeFrameVideo(ctx), 0u);
  double total = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) total += std::abs(int(dst[y * g.luma_pitch + x]) - int(16 + (x * 3 + y * 2) % 200));
  EXPECT_LT(total / (w * h), 2.0);
}

TEST(Vellconv, InterruptLeavesAConsistentShorterFile) {
  vtest::TempDir dir;
  std::string out = dir.File("int.vel");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(Conv().c_str(), "vellconv", "--generate", "120", "--size", "64x48", "-l", "2", "-o", out.c_str(), "--quiet",
          (char*)nullptr);
    _exit(127);
  }
  // Wait until frames are on disk (the header is published after every batch at first),
  // then interrupt.
  for (int i = 0; i < 20000; ++i) {
    auto f = vtest::ReadFile(out + ".tmp");
    if (f.size() >= kHeaderSize && ParseHeader(f.data()).frame_count > 0) break;
    usleep(1000);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  auto f = vtest::ReadFile(out);
  ASSERT_GE(f.size(), kHeaderSize);
  VellHeader h = ParseHeader(f.data());
  EXPECT_GT(h.frame_count, 0u);
  EXPECT_LT(h.frame_count, 3000u);
  EXPECT_EQ(h.index_capacity, 3000u);
  EXPECT_EQ(uint64_t(h.body_size) + 8, f.size());
  uint32_t last = EntryOffset(ReadLE32(&f[FrameIndexOffset(h.track_count) + 4 * h.frame_count]));
  EXPECT_EQ(last, f.size());
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

TEST(Vellconv, BadInputGetsAClearError) {
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("junk.y4m"), std::vector<uint8_t>(100, 'x'));
  std::string text;
  EXPECT_NE(vtest::RunCommand(Conv() + " " + dir.File("junk.y4m") + " -o " + dir.File("o.vel") + " 2>&1", &text), 0);
  EXPECT_NE(text.find("not a YUV4MPEG2 file"), std::string::npos) << text;
  EXPECT_NE(vtest::RunCommand(Conv() + " 2>&1", &text), 0);
  EXPECT_NE(text.find("usage"), std::string::npos);
  // Header numbers that do not fit 32 bits are refused, not cut down to other values.
  struct Case {
    std::string header, message;
  } cases[] = {{"YUV4MPEG2 W16 H16 F4294967296:1 C420jpeg\n", "bad frame rate"},
               {"YUV4MPEG2 W16 H16 F25:4294967296 C420jpeg\n", "bad frame rate"},
               {"YUV4MPEG2 W4294967312 H16 F25:1 C420jpeg\n", "bad picture size"}};
  for (const Case& c : cases) {
    std::string body = c.header + "FRAME\n" + std::string(16 * 16 * 3 / 2, '\x80');
    vtest::WriteFile(dir.File("wide.y4m"), std::vector<uint8_t>(body.begin(), body.end()));
    int rc = vtest::RunCommand(Conv() + " " + dir.File("wide.y4m") + " -o " + dir.File("o.vel") + " 2>&1", &text);
    EXPECT_EQ(rc, 1) << c.header;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.header << text;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("o.vel")));
}

}  // namespace
