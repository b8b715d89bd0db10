// Encoder benchmarks: encoding speed at 640x480 with one and two worker threads at each speed
// level, and
// rate-distortion points (PSNR of Y, Cb and Cr against the encoder's own YUV input, and the
// data rate) at four data rates on the generated sample clip, with each distortion measure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "encoder/plane_encoder.h"
#include "encoder/vellmake_record.h"
#include "tools/sample_clip.h"
#include "vellmake.h"

namespace {

using namespace vell;

// The process id keeps parallel runs from writing the same file.
std::string TempPath(const char* name) {
  return std::string("/tmp/vell_encode_bench_") + std::to_string(getpid()) + "_" + name;
}

// Encodes frames of the sample clip; returns the file size.
uint64_t EncodeClip(uint32_t w, uint32_t h, uint32_t frames, uint32_t target, const std::vector<std::vector<uint32_t>>& clip,
                    uint32_t speed = 0, uint32_t tune = VELLMAKE_TUNE_SAD) {
  std::string path = TempPath("clip.vel");
  VELLMAKE* e = VellMake(path.c_str(), int32_t(w * 4), w, h, frames, 250, 0, 25, 1, 0, nullptr, 16, nullptr);
  // A failed open reports a size of 0.
  if (!e) return 0;
  VellMakeSetSpeed(e, speed);
  VellMakeSetTune(e, tune);
  for (uint32_t i = 0; i < frames; ++i) VellMakePutVideo(e, target, target * 4, i == 0, clip[i % clip.size()].data());
  uint64_t size = VellMakeClose(e, 0);
  // Only the size is wanted, so the file is deleted at once.
  std::remove(path.c_str());
  return size;
}

std::vector<std::vector<uint32_t>> MakeClip(uint32_t w, uint32_t h, uint32_t frames) {
  std::vector<std::vector<uint32_t>> clip(frames, std::vector<uint32_t>(size_t(w) * h));
  for (uint32_t i = 0; i < frames; ++i) vsample::MakeFrame(w, h, i, clip[i].data());
  return clip;
}

void BM_Encode640x480(benchmark::State& state) {
  const uint32_t w = 640, h = 480, frames = 20;
  // Static, so the clip is generated once per process and shared by every argument combination.
  static const auto clip = MakeClip(w, h, frames);
  // The call returns the previous limit, which is restored afterwards so later benchmarks run with
  // the limit they expect.
  uint32_t before = VellMakeSetMaxCPUs(uint32_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeClip(w, h, frames, 20000, clip, uint32_t(state.range(1))));
  VellMakeSetMaxCPUs(before);
  // UseRealTime makes this a rate over wall time, which counts the work of both threads.
  state.counters["fps"] = benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode640x480)
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3}})
    ->ArgNames({"threads", "speed"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

struct Distortion {
  double sq[3] = {};
  uint64_t samples[3] = {};
};

// Called once per coded frame: it compares the source planes in the given slot with the
// reconstruction chosen by recon_sel and adds the squared differences per plane.
void Measure(void* ctx, const VellMakeRecord* e, uint32_t slot) {
  auto* d = static_cast<Distortion*>(ctx);
  uint32_t s = e->recon_sel;
  // Only the visible picture counts, not the padding.
  const uint8_t* src[3] = {e->slot_y[slot], e->slot_cb[slot], e->slot_cr[slot]};
  const uint8_t* rec[3] = {e->recon_y[s], e->recon_cb[s], e->recon_cr[s]};
  uint32_t pw[3] = {e->pad_w, e->chroma_w, e->chroma_w};
  // Chroma is half size, rounded up, so a width of 321 gives 161 visible chroma columns, while
  // rows step by the padded width pw.
  uint32_t vw[3] = {e->width, (e->width + 1) / 2, (e->width + 1) / 2};
  uint32_t vh[3] = {e->height, (e->height + 1) / 2, (e->height + 1) / 2};
  for (int p = 0; p < 3; ++p)
    for (uint32_t y = 0; y < vh[p]; ++y)
      for (uint32_t x = 0; x < vw[p]; ++x) {
        double diff = double(src[p][y * pw[p] + x]) - double(rec[p][y * pw[p] + x]);
        d->sq[p] += diff * diff;
        d->samples[p]++;
      }
}

void BM_RateDistortion(benchmark::State& state) {
  const uint32_t w = 320, h = 240, frames = 50;
  static const auto clip = MakeClip(w, h, frames);
  const uint32_t kbits = uint32_t(state.range(0));
  // Converts kbit/s to bytes per frame at 25 fps: 1000 kbit/s gives 1000*1000/8/25 = 5000 bytes.
  const uint32_t target = kbits * 1000 / 8 / 25;
  Distortion d;
  uint64_t size = 0;
  for (auto _ : state) {
    // The observer is installed only around this encode, so no other encoding adds to the totals.
    d = Distortion{};
    SetFrameObserver(Measure, &d);
    size = EncodeClip(w, h, frames, target, clip, 0, uint32_t(state.range(1)));
    SetFrameObserver(nullptr, nullptr);
  }
  const char* names[3] = {"PSNR_Y", "PSNR_Cb", "PSNR_Cr"};
  for (int p = 0; p < 3; ++p) {
    // A plane with no samples divides by 1, and an MSE of zero is reported as 99 dB.
    double mse = d.sq[p] / double(d.samples[p] ? d.samples[p] : 1);
    state.counters[names[p]] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
  }
  // 50 frames at 25 fps make 2 s of video.
  state.counters["kbit_s"] = double(size) * 8 / (double(frames) / 25) / 1000;
}
BENCHMARK(BM_RateDistortion)
    ->ArgsProduct({{250, 500, 1000, 2000}, {VELLMAKE_TUNE_SAD, VELLMAKE_TUNE_PSNR}})
    ->ArgNames({"kbits", "tune"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
