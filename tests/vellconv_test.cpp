// vellconv end to end: YUV4MPEG2 layouts and WAV in, Vell out; planes arrive exactly (4:2:2
// and 4:4:4 chroma averaged down); with --rgb the luma survives the YUV-to-RGB-to-YUV trip;
// Ctrl-C leaves a consistent shorter file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Path of the built vellconv program.
std::string Conv() { return vtest::BuiltProgram("tools/vellconv"); }

TEST(Vellconv, Y4mLayoutsAndWavTracks) {
  // One colour layout: the C word given to WriteY4m, extra vellconv options, and the video_flags
  // expected in the header: "-s 3" shows up as 3 in the top four bits, -g and mono as
  // VIDEO_GRAYSCALE, 444alpha as VIDEO_ALPHA.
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
    // Six 40x30 frames; the header is expected to report 30 as the rate numerator.
    std::string in = WriteY4m(dir.File("in.y4m"), c.colour, 40, 30, 6);
    // One 8-bit mono track at 11025 Hz and one 16-bit stereo track at 22050 Hz.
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
    // Track format words follow the order of the -a options: sample rate ORed with flags, so the
    // 8-bit mono track carries only TRACK_DCT and the other adds TRACK_16BIT and TRACK_STEREO.
    EXPECT_EQ(ReadLE32(&f[TrackFormatOffset(2)]), 11025u | TRACK_DCT);
    EXPECT_EQ(ReadLE32(&f[TrackFormatOffset(2) + 4]), 22050u | TRACK_16BIT | TRACK_STEREO | TRACK_DCT);
  }
}

// Encodes with --rgb, decodes frame 0 straight through DecodeFrameVideo and compares its luma with
// the pattern the clip was written with.
TEST(Vellconv, LumaSurvivesTheRgbTrip) {
  vtest::TempDir dir;
  const uint32_t w = 48, h = 32;
  std::string in = WriteY4m(dir.File("in.y4m"), "420jpeg", w, h, 2);
  std::string out = dir.File("out.vel");
  std::string text;
  ASSERT_EQ(vtest::RunCommand(Conv() + " " + in + " -o " + out + " --quiet --rgb -r 20000 2>&1", &text), 0) << text;
  auto f = vtest::ReadFile(out);
  VellHeader hd = ParseHeader(f.data());
  ASSERT_EQ(hd.frame_count, 2u);
  // The decoder's padded geometry: the plane is luma_pitch wide and luma_rows tall, and dst holds
  // luma plus two quarter-size chroma planes (3/2 of luma).
  PlaneGeometry g = ComputeGeometry(w, h);
  size_t luma = size_t(g.luma_pitch) * g.luma_rows;
  std::vector<uint8_t> dst(luma * 3 / 2), ref(dst.size()), map(64);
  std::vector<std::vector<uint8_t>> bundles(kBundleCount);
  VideoFrameContext ctx{};
  // Each bundle buffer is sized by its index and the pitch; the vectors own the memory the context
  // points into, so they must outlive the decode call.
  for (int i = 0; i < kBundleCount; ++i) {
    bundles[i].resize(BundleBufferSize(i, g.luma_pitch));
    ctx.bundle_buffers[i] = bundles[i].data();
  }
  // Frame 0's packet runs from its index entry to the next one; with no tracks the index starts at
  // FrameIndexOffset(0).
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
  // The mean absolute luma error must be under 2 levels.
  EXPECT_LT(total / (w * h), 2.0);
}

// At a data rate high enough for raw blocks the decoded planes are the clip's: 4:2:0 and
// mono as they are, 4:2:2 and 4:4:4 chroma as the rounded means of the samples each 4:2:0
// sample covers (odd sizes repeat the last row and column), alpha as it is.
TEST(Vellconv, PlanesArriveExactly) {
  // Odd sizes exercise the rounded-up chroma planes and the repeated last row and column.
  const uint32_t w = 23, h = 13, frames = 3;
  for (const char* colour : {"420jpeg", "422", "444alpha", "mono"}) {  // 444alpha covers 444
    SCOPED_TRACE(colour);
    vtest::TempDir dir;
    std::string in = WriteY4m(dir.File("in.y4m"), colour, w, h, frames);
    std::string out = dir.File("out.vel"), y4m = dir.File("dec.y4m"), alpha = dir.File("alpha.raw");
    std::string text;
    ASSERT_EQ(vtest::RunCommand(Conv() + " " + in + " -o " + out + " --quiet -r 200000 2>&1", &text), 0) << text;
    const std::string cs = colour;
    // velldump writes 4:2:0 YUV4MPEG2; the alpha plane goes to a separate raw file only for
    // 444alpha.
    ASSERT_EQ(vtest::RunCommand(vtest::BuiltProgram("tools/velldump") + " video " + out + " " + y4m +
                                (cs == "444alpha" ? " --alpha " + alpha : std::string()) + " >/dev/null 2>&1"),
              0);
    // cw and ch are the source chroma subsampling in x and y: 420* gives 2,2, 422 gives 2,1,
    // 444alpha gives 1,1, and mono gives 0,0, meaning no chroma planes.
    const uint32_t cw = cs.rfind("420", 0) == 0 || cs == "422" ? 2 : cs == "mono" ? 0 : 1;
    const uint32_t ch = cs.rfind("420", 0) == 0 ? 2 : cs == "mono" ? 0 : 1;
    const std::vector<uint8_t> src = vtest::ReadFile(in), dec = vtest::ReadFile(y4m), dec_alpha = vtest::ReadFile(alpha);
    // Skips the stream header through its newline.
    size_t at = std::find(src.begin(), src.end(), '\n') - src.begin() + 1;
    size_t dat = std::find(dec.begin(), dec.end(), '\n') - dec.begin() + 1;
    // sw x sh is a source chroma plane and hw x hh a decoded 4:2:0 one; for 23x13 in 4:2:2 that is
    // 12x13 against 12x7.
    const uint32_t sw = cw ? (w + cw - 1) / cw : 0, sh = ch ? (h + ch - 1) / ch : 0, hw = (w + 1) / 2, hh = (h + 1) / 2;
    for (uint32_t f = 0; f < frames; ++f) {
      // Each frame header is taken to be exactly these 6 bytes.
      at += 6, dat += 6;  // "FRAME\n"
      // Checks that the decoded frame is whole before indexing into it.
      ASSERT_LE(dat + w * h + 2 * hw * hh, dec.size());
      for (uint32_t i = 0; i < w * h; ++i) ASSERT_EQ(dec[dat + i], src[at + i]) << "Y " << i << " of frame " << f;
      for (uint32_t p = 0; p < 2; ++p) {
        // Start of source chroma plane p, U first then V.
        const size_t plane = at + w * h + p * sw * sh;
        for (uint32_t j = 0; j < hh; ++j)
          for (uint32_t i = 0; i < hw; ++i) {
            // With no source chroma the decoded chroma must be 128.
            uint32_t want = 128;
            if (cw) {
              // fx and fy are source samples per decoded sample in each direction: 4:2:0 gives 1x1
              // (a copy), 4:2:2 gives 1x2 and 4:4:4 gives 2x2.
              const uint32_t fx = 2 / cw, fy = 2 / ch;
              uint32_t sum = 0;
              for (uint32_t dy = 0; dy < fy; ++dy)
                for (uint32_t dx = 0; dx < fx; ++dx)
                  sum += src[plane + std::min(j * fy + dy, sh - 1) * sw + std::min(i * fx + dx, sw - 1)];
              // Rounded mean: samples 10, 11, 11, 12 sum to 44, and (44 + 2) / 4 = 11.
              want = (sum + fx * fy / 2) / (fx * fy);
            }
            ASSERT_EQ(dec[dat + w * h + p * hw * hh + j * hw + i], want) << "chroma " << p << " at " << i << "," << j;
          }
      }
      if (cs == "444alpha") {
        // The raw alpha file is frames of w*h bytes back to back.
        ASSERT_LE((f + 1) * w * h, dec_alpha.size());
        for (uint32_t i = 0; i < w * h; ++i)
          ASSERT_EQ(dec_alpha[f * w * h + i], src[at + w * h + 2 * sw * sh + i]) << "alpha " << i;
      }
      // Advances past the source frame, including alpha when present.
      at += w * h + 2 * sw * sh + (cs == "444alpha" ? w * h : 0);
      // Decoded frames are always luma plus two hw x hh planes.
      dat += w * h + 2 * hw * hh;
    }
  }
}

// A child runs vellconv with --generate 120; the parent waits until the temporary file holds
// frames, sends SIGINT, then checks that the final file is consistent, shorter than the index
// allows, and that the .tmp file is gone.
TEST(Vellconv, InterruptLeavesAConsistentShorterFile) {
  vtest::TempDir dir;
  std::string out = dir.File("int.vel");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child, _exit(127) runs only if execl fails, and it skips the exit handlers of the
  // copied test process.
  if (pid == 0) {
    execl(Conv().c_str(), "vellconv", "--generate", "120", "--size", "64x48", "-l", "2", "-o", out.c_str(), "--quiet",
          (char*)nullptr);
    _exit(127);
  }
  // Wait until frames are on disk (the header is published after every batch at first),
  // then interrupt.
  for (int i = 0; i < 20000; ++i) {
    // Polls the .tmp file every millisecond, up to 20000 tries, and interrupts anyway if no frame
    // shows up.
    auto f = vtest::ReadFile(out + ".tmp");
    if (f.size() >= kHeaderSize && ParseHeader(f.data()).frame_count > 0) break;
    usleep(1000);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus SIGINT's number 2.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  auto f = vtest::ReadFile(out);
  ASSERT_GE(f.size(), kHeaderSize);
  VellHeader h = ParseHeader(f.data());
  EXPECT_GT(h.frame_count, 0u);
  EXPECT_LT(h.frame_count, 3000u);
  // The index keeps its full capacity of 3000 while frame_count is smaller.
  EXPECT_EQ(h.index_capacity, 3000u);
  // body_size counts every byte after the first 8.
  EXPECT_EQ(uint64_t(h.body_size) + 8, f.size());
  // The index entry after the last frame, past the track entries, holds the end offset, which must
  // equal the file size.
  uint32_t last = EntryOffset(ReadLE32(&f[FrameIndexOffset(h.track_count) + 4 * h.frame_count]));
  EXPECT_EQ(last, f.size());
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
}

// Usage and option errors exit with 2, bad input files with 1, and no output file is left.
TEST(Vellconv, BadInputGetsAClearError) {
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("junk.y4m"), std::vector<uint8_t>(100, 'x'));
  std::string text;
  EXPECT_NE(vtest::RunCommand(Conv() + " " + dir.File("junk.y4m") + " -o " + dir.File("o.vel") + " 2>&1", &text), 0);
  EXPECT_NE(text.find("not a YUV4MPEG2 file"), std::string::npos) << text;
  EXPECT_NE(vtest::RunCommand(Conv() + " 2>&1", &text), 0);
  EXPECT_NE(text.find("usage"), std::string::npos);
  for (const char* level : {"4", "-1", "x"}) {
    // --speed takes only 0 to 3; out of range or non-numeric values give status 2.
    EXPECT_EQ(vtest::RunCommand(Conv() + " --speed " + level + " --generate 1 -o " + dir.File("o.vel") + " 2>&1", &text), 2);
    EXPECT_NE(text.find("--speed needs a level from 0 to 3"), std::string::npos) << text;
  }
  for (const char* tune : {"ssim", "1", ""}) {
    EXPECT_EQ(vtest::RunCommand(Conv() + " --generate 1 -o " + dir.File("o.vel") + " --tune " + tune + " 2>&1", &text), 2);
    EXPECT_NE(text.find("--tune needs sad or psnr"), std::string::npos) << text;
  }
  // Header numbers that do not fit 32 bits are refused, not cut down to other values.
  struct Case {
    std::string header, message;
  } cases[] = {{"YUV4MPEG2 W16 H16 F4294967296:1 C420jpeg\n", "bad frame rate"},
               {"YUV4MPEG2 W16 H16 F25:4294967296 C420jpeg\n", "bad frame rate"},
               {"YUV4MPEG2 W4294967312 H16 F25:1 C420jpeg\n", "bad picture size"}};
  // 4294967296 is 2^32, one past the 32-bit maximum; W4294967312 is 2^32 + 16 and would become 16
  // if cut to 32 bits.
  for (const Case& c : cases) {
    // One full 16x16 4:2:0 frame (384 bytes) follows, so only the header numbers can fail.
    std::string body = c.header + "FRAME\n" + std::string(16 * 16 * 3 / 2, '\x80');
    vtest::WriteFile(dir.File("wide.y4m"), std::vector<uint8_t>(body.begin(), body.end()));
    int rc = vtest::RunCommand(Conv() + " " + dir.File("wide.y4m") + " -o " + dir.File("o.vel") + " 2>&1", &text);
    EXPECT_EQ(rc, 1) << c.header;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.header << text;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("o.vel")));
}

}  // namespace
