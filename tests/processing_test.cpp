// Frame processing stages: the vector routines against the portable reference, and the
// stages' defining cases (triangle 4 -> 7, softening plans, levels, brightness, gamma,
// deinterlacing, the pre-dither).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "mediautil/processing/dsp.h"
#include "mediautil/processing/pipeline.h"
#include "mediautil/processing/stages.h"

namespace {

using vell::Frame32;
using vell::FrameSource;

struct Image {
  int w, h;
  std::vector<uint32_t> px;
  Image(int w_, int h_, uint32_t fill = 0) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
  Frame32 F() { return Frame32{px.data(), w, h, w}; }
  FrameSource S() const { return FrameSource{reinterpret_cast<const uint8_t*>(px.data()), intptr_t(w) * 4, w, h, 32, nullptr}; }
  uint32_t& At(int x, int y) { return px[size_t(y) * w + x]; }
};

Image Random(int w, int h, uint32_t seed, uint32_t mask = 0xFFFFFFFF) {
  std::mt19937 rng(seed);
  Image im(w, h);
  for (auto& p : im.px) p = rng() & mask;
  return im;
}

// Smooth-ish content with small local ranges, so that the pre-dither condition holds often.
Image Gentle(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t base = uint32_t(40 + (x + y) % 180);
      uint32_t p = 0;
      for (int c = 0; c < 4; ++c) p |= std::min<uint32_t>(255, base + rng() % 5) << (8 * c);
      im.At(x, y) = p;
    }
  return im;
}

std::vector<vell::VectorLevel> Levels() {
  std::vector<vell::VectorLevel> out;
  for (vell::VectorLevel l : {vell::kVectorSse2, vell::kVectorAvx2})
    if (vell::CpuVectorLevel() >= l) out.push_back(l);
  return out;
}

struct LevelGuard {
  ~LevelGuard() { vell::ProcessingSetVectorLimit(vell::kVectorAvx2); }
};

// Runs `stage` into a destination with guard words after it, at the portable level and at
// each vector level, and requires the same pixels everywhere and untouched guards.
template <typename Stage>
void CompareLevels(int w, int h, Stage&& stage, const char* what) {
  LevelGuard guard;
  auto run = [&](vell::VectorLevel level) {
    vell::ProcessingSetVectorLimit(level);
    std::vector<uint32_t> out(size_t(w) * h + 16, 0xA5A5A5A5u);
    stage(Frame32{out.data(), w, h, w});
    for (size_t i = size_t(w) * h; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5A5A5A5u) << what << ": guard overwritten";
    out.resize(size_t(w) * h);
    return out;
  };
  const std::vector<uint32_t> want = run(vell::kVectorNone);
  for (vell::VectorLevel level : Levels()) {
    const std::vector<uint32_t> got = run(level);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << what << " level " << level << " pixel " << i % w << "," << i / w;
  }
}

TEST(ProcessingVector, ResamplingMatchesReference) {
  struct Case { int sw, sh, dw, dh, filter; };
  const Case cases[] = {{1280, 720, 640, 360, vell::kResampleMitchell}, {37, 23, 91, 50, vell::kResampleMitchell},
                        {64, 64, 7, 5, vell::kResampleTriangle},       {5, 9, 13, 4, vell::kResampleBox},
                        {1, 1, 3, 2, vell::kResampleMitchell},         {100, 3, 1, 1, vell::kResampleTriangle}};
  for (const Case& c : cases) {
    Image src = Random(c.sw, c.sh, uint32_t(c.sw * 31 + c.dh));
    CompareLevels(c.dw, c.dh, [&](const Frame32& out) {
      vell::Resampler* r = vell::ResamplerCreate(c.filter, c.sw, c.sh, c.dw, c.dh);
      ASSERT_NE(r, nullptr);
      vell::ResamplerApply(r, src.S(), out);
      vell::ResamplerFree(r);
    }, "resample");
  }
}

TEST(ProcessingVector, ByteStagesMatchReference) {
  for (int w : {1, 2, 3, 4, 5, 8, 9, 17, 64, 333}) {
    for (int h : {1, 3, 7}) {
      Image noisy = Random(w, h, uint32_t(w * 7 + h));
      Image gentle = Gentle(w, h, uint32_t(w + h));
      CompareLevels(w, h, [&](const Frame32& out) { vell::ApplyMedian(noisy.F(), out); }, "median");
      CompareLevels(w, h, [&](const Frame32& out) { vell::ApplyPredither(gentle.F(), out); }, "predither");
      CompareLevels(w, h, [&](const Frame32& out) { vell::ApplyPredither(noisy.F(), out); }, "predither noisy");
      for (int t : {1, 60, 200, 255})
        CompareLevels(w, h, [&](const Frame32& out) { vell::ApplyBlack(noisy.F(), out, t); }, "black");
    }
  }
}

// The reference median is the fifth smallest of each byte's nine values.
TEST(ProcessingStages, MedianTakesTheMiddleValue) {
  Image in(3, 3);
  const uint8_t v[9] = {9, 200, 3, 77, 5, 250, 1, 100, 60};  // sorted: 1 3 5 9 60 77 100 200 250
  for (int i = 0; i < 9; ++i) in.px[size_t(i)] = uint32_t(v[i]) * 0x01010101u;
  for (vell::VectorLevel level : {vell::kVectorNone, vell::kVectorSse2}) {
    LevelGuard guard;
    vell::ProcessingSetVectorLimit(level);
    Image out(3, 3);
    vell::ApplyMedian(in.F(), out.F());
    EXPECT_EQ(out.At(1, 1), 60u * 0x01010101u);
    EXPECT_EQ(out.At(0, 0), in.At(0, 0));  // border copied
  }
}

TEST(ProcessingStages, TriangleFourToSevenKeepsTheEnds) {
  vell::ResampleAxis axis;
  vell::ResampleBuildAxis(&axis, vell::kResampleTriangle, 4, 7);
  // Scale 6/3 = 2: destination 0 sits on source 0 and destination 6 on source 3, 2 on 1.
  for (int i : {0, 2, 4, 6}) {
    double at = 0;
    for (int k = axis.start[i]; k < axis.start[i + 1]; ++k)
      if (axis.index[k] == i / 2) at += axis.weight[k];
    EXPECT_DOUBLE_EQ(at, 1.0) << i;
  }
  Image src(4, 1);
  src.px = {0x00102030u, 0x00FF0000u, 0x0000FF00u, 0x00405060u};
  Image dst(7, 1);
  vell::Resampler* r = vell::ResamplerCreate(vell::kResampleTriangle, 4, 1, 7, 1);
  vell::ResamplerApply(r, src.S(), dst.F());
  vell::ResamplerFree(r);
  EXPECT_EQ(dst.At(0, 0), src.At(0, 0));
  EXPECT_EQ(dst.At(6, 0), src.At(3, 0));
  EXPECT_EQ(dst.At(2, 0), src.At(1, 0));
  EXPECT_EQ(dst.At(1, 0), 0x00881018u);  // halfway: red (0x10 + 0xFF) / 2 = 135.5 -> 0x88
}

TEST(ProcessingStages, FilterWeightsAndMirroring) {
  // Mitchell at unit scale: 1/18, 8/9, 1/18 around an integer centre.
  EXPECT_DOUBLE_EQ(vell::ResampleFilterValue(vell::kResampleMitchell, 0), 8.0 / 9.0);
  EXPECT_NEAR(vell::ResampleFilterValue(vell::kResampleMitchell, 1), 1.0 / 18.0, 1e-15);
  EXPECT_EQ(vell::ResampleFilterValue(vell::kResampleMitchell, 2), 0.0);
  EXPECT_EQ(vell::ResampleFilterValue(vell::kResampleBox, -0.5), 0.0);
  EXPECT_EQ(vell::ResampleFilterValue(vell::kResampleBox, 0.5), 1.0);
  for (int filter : {vell::kResampleMitchell, vell::kResampleTriangle, vell::kResampleBox}) {
    for (auto [src, dst] : {std::pair{1280, 640}, {10, 3}, {3, 10}, {1, 5}, {5, 1}, {4096, 1}}) {
      vell::ResampleAxis axis;
      vell::ResampleBuildAxis(&axis, filter, src, dst);
      for (int i = 0; i < dst; ++i) {
        double sum = 0;
        for (int k = axis.start[i]; k < axis.start[i + 1]; ++k) {
          ASSERT_GE(axis.index[k], 0);
          ASSERT_LT(axis.index[k], src);
          sum += axis.weight[k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-9) << filter << " " << src << "->" << dst << " at " << i;
      }
    }
  }
  // Mirroring: Mitchell at unit scale around 0 reads source 1 for index -1.
  vell::ResampleAxis axis;
  vell::ResampleBuildAxis(&axis, vell::kResampleMitchell, 5, 5);
  std::vector<int> first(axis.index.begin() + axis.start[0], axis.index.begin() + axis.start[1]);
  EXPECT_EQ(first, (std::vector<int>{2, 1, 0, 1, 2}));
  std::vector<int> last(axis.index.begin() + axis.start[4], axis.index.begin() + axis.start[5]);
  EXPECT_EQ(last, (std::vector<int>{2, 3, 4, 3, 2}));
}

TEST(ProcessingStages, SofteningPlans) {
  vell::StageSettings s{};
  s.scaled_width = s.scaled_height = 90;
  s.soften = 5000 | 5000u << 16;  // 19.5 %: more than the 10 % change, so 100 -> 80 -> 90
  vell::ResamplePlan p = vell::PlanResampling(100, 100, s);
  ASSERT_EQ(p.steps, 2);
  EXPECT_EQ(p.width[0], 80);
  EXPECT_EQ(p.height[0], 80);
  EXPECT_EQ(p.width[1], 90);
  EXPECT_EQ(p.height[1], 90);
  s.soften = 2000 | 2000u << 16;  // 7.8 %: below the change, straight to 90
  p = vell::PlanResampling(100, 100, s);
  ASSERT_EQ(p.steps, 1);
  EXPECT_EQ(p.width[0], 90);
  // Blend deinterlacing without a field softens vertically by at least 50 %.
  s.soften = 0;
  s.scaled_width = s.scaled_height = 100;
  s.flags = vell::kStageBlend;
  p = vell::PlanResampling(100, 100, s);
  ASSERT_EQ(p.steps, 2);
  EXPECT_EQ(p.width[0], 100);
  EXPECT_EQ(p.height[0], 50);
  EXPECT_EQ(p.height[1], 100);
  // Same size, no softening: nothing to do.
  s.flags = 0;
  EXPECT_EQ(vell::PlanResampling(100, 100, s).steps, 0);
}

vell::StageSettings Plain(int w, int h) {
  vell::StageSettings s{};
  s.scaled_width = w;
  s.scaled_height = h;
  s.brightness = 100;
  s.gamma = 1.0f;
  return s;
}

// Runs the pipeline on a frame of every channel value 0..255 (16 x 16 pixels).
std::vector<uint32_t> RunRamp(const vell::StageSettings& s, bool* ran) {
  Image src(16, 16);
  for (int i = 0; i < 256; ++i) src.px[size_t(i)] = uint32_t(i) * 0x00010101u | 0x7F000000u;
  vell::FrameStages st{};
  Frame32 out{};
  *ran = vell::RunFrameStages(&st, src.S(), s, &out);
  std::vector<uint32_t> r;
  if (*ran) r.assign(out.pixels, out.pixels + 256);
  vell::FrameStagesFree(&st);
  return r;
}

TEST(ProcessingStages, ColourStageCases) {
  bool ran;
  vell::StageSettings s = Plain(16, 16);
  s.levels = 128;
  std::vector<uint32_t> out = RunRamp(s, &ran);
  ASSERT_TRUE(ran);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(out[i] & 0xFF000000u, 0x7F000000u);  // the fourth byte is left alone
    EXPECT_EQ(out[i] & 0xFFFFFF, i >= 127 ? 0xFFFFFFu : 0u) << i;
  }
  s = Plain(16, 16);
  s.levels = 20;  // (c - 20) * 255 / 215 between 21 and 234
  out = RunRamp(s, &ran);
  EXPECT_EQ(out[20] & 0xFF, 0u);
  EXPECT_EQ(out[100] & 0xFF, uint32_t(80 * 255 / 215));
  EXPECT_EQ(out[235] & 0xFF, 255u);

  s = Plain(16, 16);
  s.brightness = 200;
  out = RunRamp(s, &ran);
  EXPECT_EQ(out[200] & 0xFF, 255u);
  EXPECT_EQ(out[100] & 0xFF, 200u);
  EXPECT_EQ(out[127] & 0xFF, 254u);

  s = Plain(16, 16);
  s.gamma = 1.00005f;  // too close to 1 to change anything: no stage runs
  RunRamp(s, &ran);
  EXPECT_FALSE(ran);
  s.gamma = 2.0f;
  out = RunRamp(s, &ran);
  ASSERT_TRUE(ran);
  EXPECT_EQ(out[128] & 0xFF, 64u);   // (128/255)^2 * 255 = 64.25
  EXPECT_EQ(out[255] & 0xFF, 255u);

  s = Plain(16, 16);
  s.black = 50;
  out = RunRamp(s, &ran);
  EXPECT_EQ(out[50], 0x7F000000u);
  EXPECT_EQ(out[51], 51u * 0x00010101u | 0x7F000000u);
}

TEST(ProcessingStages, BlackNeedsAllThreeChannelsDark) {
  Image in(3, 1);
  in.px = {0x11203040u, 0x11200040u, 0x11412020u};
  Image out(3, 1);
  vell::ApplyBlack(in.F(), out.F(), 0x40);
  EXPECT_EQ(out.px, (std::vector<uint32_t>{0x11000000u, 0x11000000u, 0x11412020u}));
}

TEST(ProcessingStages, DeinterlaceCases) {
  struct Case { int field; bool blend; std::vector<uint32_t> want; };
  // Five rows of grey 0, 40, 80, 120, 160.
  const Case cases[] = {
      {0, false, {0, 40, 80, 120, 160}},
      {1, false, {40, 80, 120, 120, 120}},
      {0, true, {10, 50, 90, 125, 160}},
      {1, true, {30, 70, 110, 110, 110}},
  };
  for (const Case& c : cases) {
    Image in(2, 5);
    for (int y = 0; y < 5; ++y) in.At(0, y) = in.At(1, y) = uint32_t(40 * y) * 0x01010101u;
    Image out(2, 5);
    vell::Deinterlace(in.F(), out.F(), c.field, c.blend);
    for (int y = 0; y < 5; ++y) {
      EXPECT_EQ(out.At(0, y), c.want[size_t(y)] * 0x01010101u) << "field " << c.field << " blend " << c.blend << " row " << y;
      EXPECT_EQ(out.At(1, y), out.At(0, y));
    }
  }
}

TEST(ProcessingStages, PreditherCases) {
  // Red varies by 10 around 0x40, green and blue constant at 0x40: the range sum is 10 and
  // the maximum above 32, so the centre pixel is reduced to its upper four bits, raised by
  // 16 when its low four bits exceed the first threshold (table entry 55 = 13).
  EXPECT_EQ(vell::PreditherThreshold(55), 13);
  for (auto [centre, want] : {std::pair{0x4Fu, 0x50u}, {0x4Du, 0x40u}, {0x47u, 0x40u}}) {
    Image in(3, 3, 0x00404040u);
    in.At(0, 0) = 0x004A4040u;
    in.At(1, 1) = centre << 16 | 0x4040;
    Image out(3, 3);
    vell::ApplyPredither(in.F(), out.F());
    EXPECT_EQ(out.At(1, 1), want << 16 | 0x4040) << std::hex << centre;
    EXPECT_EQ(out.At(0, 0), in.At(0, 0));  // borders copied
  }
  // A dark area (all maxima below 32) passes unchanged whatever its ranges.
  Image dark = Random(40, 20, 5, 0x001F1F1F);
  Image out(40, 20);
  vell::ApplyPredither(dark.F(), out.F());
  EXPECT_EQ(out.px, dark.px);
  // Ranges outside 5..15 pass unchanged too, and the fourth byte is always cleared.
  Image flat(6, 6, 0x99808080u), flat_out(6, 6);
  vell::ApplyPredither(flat.F(), flat_out.F());
  for (int i = 0; i < 36; ++i) EXPECT_EQ(flat_out.px[size_t(i)], 0x00808080u);
}

TEST(ProcessingStages, PreditherRunningIndex) {
  // Rows of constant colour whose low nibble is 9 everywhere with a gentle gradient so
  // that every interior pixel qualifies; the output reveals the thresholds used: raised
  // when 9 exceeds the threshold.
  const int w = 12, h = 5;
  Image in(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) in.At(x, y) = uint32_t(((x + y) % 2 ? 0x44 : 0x4B)) << 16 | 0x4949;
  Image out(w, h);
  vell::ApplyPredither(in.F(), out.F());
  int k = 56;
  for (int y = 1; y < h - 1; ++y) {
    k = k % 8 == 0 ? k + 7 : k - 1;
    for (int x = 1; x < w - 1; ++x) {
      k = k < 8 ? k + 56 : k - 8;
      const uint32_t g = 9 > vell::PreditherThreshold(k) ? 0x50 : 0x40;
      EXPECT_EQ((out.At(x, y) >> 8) & 0xFF, g) << x << "," << y << " k " << k;
    }
  }
}

TEST(ProcessingStages, RowReaders) {
  uint8_t palette[768] = {};
  palette[3 * 7] = 0x11, palette[3 * 7 + 1] = 0x22, palette[3 * 7 + 2] = 0x33;
  const uint8_t px8[2] = {7, 0};
  const uint16_t px16[2] = {uint16_t(31 << 10 | 1 << 5 | 2), 0x7FFF};
  const uint8_t px24[6] = {1, 2, 3, 4, 5, 6};
  uint32_t out[2];
  vell::ReadRow32(FrameSource{px8, 2, 2, 1, 8, palette}, 0, 2, out);
  EXPECT_EQ(out[0], 0x00112233u);
  vell::ReadRow32(FrameSource{reinterpret_cast<const uint8_t*>(px16), 4, 2, 1, 16, nullptr}, 0, 2, out);
  EXPECT_EQ(out[0], uint32_t(31 * 8) << 16 | 8 << 8 | 16);
  EXPECT_EQ(out[1], 0x00F8F8F8u);
  vell::ReadRow32(FrameSource{px24, 6, 2, 1, 24, nullptr}, 0, 2, out);
  EXPECT_EQ(out[1], 0x00060504u);
}

TEST(ProcessingStages, ResamplersAreKeptAcrossFrames) {
  Image src = Random(64, 48, 3, 0x00FFFFFF);
  vell::FrameStages st{};
  vell::StageSettings s = Plain(32, 24);
  Frame32 out{};
  ASSERT_TRUE(vell::RunFrameStages(&st, src.S(), s, &out));
  EXPECT_EQ(out.width, 32);
  EXPECT_EQ(out.height, 24);
  vell::Resampler* first = st.resampler[0];
  uint32_t* work0 = st.work[0];
  std::vector<uint32_t> a(out.pixels, out.pixels + 32 * 24);
  ASSERT_TRUE(vell::RunFrameStages(&st, src.S(), s, &out));
  EXPECT_EQ(st.resampler[0], first);
  EXPECT_EQ(st.work[0], work0);
  EXPECT_EQ(std::vector<uint32_t>(out.pixels, out.pixels + 32 * 24), a);
  s.scaled_width = 31;
  ASSERT_TRUE(vell::RunFrameStages(&st, src.S(), s, &out));
  EXPECT_EQ(st.resampler[0]->x.dest, 31);
  // A bottom-up 24-bit source reads its rows from the top row down.
  std::vector<uint8_t> bgr(size_t(4) * 3 * 2, 0);
  bgr[0] = 0x10;              // bottom row, first pixel blue
  bgr[12 + 2] = 0x20;         // top row, first pixel red
  vell::FrameSource up{bgr.data() + 12, -12, 4, 2, 24, nullptr};
  s = Plain(4, 2);
  s.brightness = 50;
  ASSERT_TRUE(vell::RunFrameStages(&st, up, s, &out));
  EXPECT_EQ(out.Row(0)[0], 0x00100000u);
  EXPECT_EQ(out.Row(1)[0], 0x00000008u);
  vell::FrameStagesFree(&st);
}

}  // namespace
