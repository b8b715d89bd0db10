// Frame processing stages in megapixels per second (of source pixels) on a 1280 x 720
// frame: resampling to 640 x 360 with each filter, and each colour, median, pre-dither and
// deinterlacing stage, on the portable routines and on each vector level the processor
// has. After the benchmarks, when ImageMagick is installed, its -resize of the same frame
// with the same filter is timed (one thread, and its default threads) for comparison.
// The rates are counted in processor time, which stays meaningful when other work shares
// the processor; --benchmark_repetitions=N --benchmark_report_aggregates_only=true gives
// medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mediautil/processing/dsp.h"
#include "mediautil/processing/pipeline.h"
#include "mediautil/processing/stages.h"

namespace {

constexpr int kW = 1280, kH = 720;

// A frame with smooth areas, edges and some noise, like video.
const std::vector<uint32_t>& Frame() {
  static const std::vector<uint32_t> f = [] {
    std::vector<uint32_t> px(size_t(kW) * kH);
    std::mt19937 rng(7);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const uint32_t r = uint32_t((x * 255 / kW + (rng() & 7)) & 0xFF), g = uint32_t((y * 255 / kH) ^ ((x / 64) & 1 ? 0x40 : 0));
        const uint32_t b = uint32_t(((x + y) / 4) & 0xFF);
        px[size_t(y) * kW + x] = b | g << 8 | r << 16;
      }
    return px;
  }();
  return f;
}

vell::FrameSource Source() {
  return vell::FrameSource{reinterpret_cast<const uint8_t*>(Frame().data()), intptr_t(kW) * 4, kW, kH, 32, nullptr};
}

void Rate(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(double(kW) * kH * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

bool SetLevel(benchmark::State& state) {
  const auto want = vell::VectorLevel(state.range(0));
  if (vell::ProcessingSetVectorLimit(want) != want) {
    state.SkipWithError("vector level not available");
    return false;
  }
  return true;
}

void Levels(benchmark::internal::Benchmark* b) {
  b->ArgName("level");
  for (int l : {0, 1, 3}) b->Arg(l);
}

// args: vector level, filter
void BM_Resample720To360(benchmark::State& state) {
  if (!SetLevel(state)) return;
  vell::Resampler* r = vell::ResamplerCreate(int32_t(state.range(1)), kW, kH, 640, 360);
  std::vector<uint32_t> out(640 * 360);
  const vell::Frame32 dst{out.data(), 640, 360, 640};
  for (auto _ : state) {
    vell::ResamplerApply(r, Source(), dst);
    benchmark::DoNotOptimize(out.data());
  }
  vell::ResamplerFree(r);
  Rate(state);
}
BENCHMARK(BM_Resample720To360)
    ->ArgNames({"level", "filter"})
    ->ArgsProduct({{0, 1, 3}, {vell::kResampleMitchell, vell::kResampleTriangle, vell::kResampleBox}})
    ->Unit(benchmark::kMillisecond);

// The pipeline as the reader runs it: the resampler and work frames kept across frames.
void BM_PipelineMitchell720To360(benchmark::State& state) {
  if (!SetLevel(state)) return;
  vell::FrameStages st{};
  vell::StageSettings s{};
  s.scaled_width = 640, s.scaled_height = 360, s.brightness = 100, s.gamma = 1.0f;
  vell::Frame32 out{};
  for (auto _ : state) benchmark::DoNotOptimize(vell::RunFrameStages(&st, Source(), s, &out));
  vell::FrameStagesFree(&st);
  Rate(state);
}
BENCHMARK(BM_PipelineMitchell720To360)->Apply(Levels)->Unit(benchmark::kMillisecond);

template <typename Stage>
void RunStage(benchmark::State& state, Stage&& stage) {
  if (!SetLevel(state)) return;
  std::vector<uint32_t> in = Frame(), out(in.size());
  const vell::Frame32 a{in.data(), kW, kH, kW}, b{out.data(), kW, kH, kW};
  for (auto _ : state) {
    stage(a, b);
    benchmark::DoNotOptimize(out.data());
  }
  Rate(state);
}

void BM_Gamma(benchmark::State& s) { RunStage(s, [](auto& a, auto& b) { vell::ApplyGamma(a, b, 1.8f); }); }
void BM_Black(benchmark::State& s) { RunStage(s, [](auto& a, auto& b) { vell::ApplyBlack(a, b, 24); }); }
void BM_Levels(benchmark::State& s) { RunStage(s, [](auto& a, auto& b) { vell::ApplyLevels(a, b, 16); }); }
void BM_Brightness(benchmark::State& s) { RunStage(s, [](auto& a, auto& b) { vell::ApplyBrightness(a, b, 120); }); }
void BM_Median(benchmark::State& s) { RunStage(s, [](auto& a, auto& b) { vell::ApplyMedian(a, b); }); }
void BM_Predither(benchmark::State& s) { RunStage(s, [](auto& a, auto& b) { vell::ApplyPredither(a, b); }); }
void BM_DeinterlaceBlend(benchmark::State& s) { RunStage(s, [](auto& a, auto& b) { vell::Deinterlace(a, b, 0, true); }); }
BENCHMARK(BM_Gamma)->Apply(Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Black)->Apply(Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Levels)->Apply(Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Brightness)->Apply(Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Median)->Apply(Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Predither)->Apply(Levels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeinterlaceBlend)->Apply(Levels)->Unit(benchmark::kMillisecond);

// Processor seconds a frame that ImageMagick reports for a command (its -bench option:
// "Performance[1]: 20i 35.714ips 1.000e 0.560u 0:00.560", u = user seconds of all
// iterations), or 0. Processor time keeps the figure honest on a shared machine.
double MagickSeconds(const std::string& args) {
  const std::string cmd = "convert -bench 20 " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double seconds = 0;
  while (fgets(line, sizeof line, p)) {
    if (!std::strstr(line, "Performance")) continue;
    const char* e = std::strstr(line, "e ");
    if (e) seconds = std::atof(e + 2) / 20;
    break;  // the first line covers the whole command
  }
  pclose(p);
  return seconds;
}

void CompareWithMagick() {
  if (std::system("identify -version 2>/dev/null | grep -q ImageMagick") != 0) return;
  const std::string path = "/tmp/vell_processing_bench.ppm";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", kW, kH);
  for (uint32_t p : Frame()) {
    const uint8_t rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
  std::printf("\nImageMagick -filter Mitchell -resize 640x360! of the same frame (Mpixel/s of source pixels\n"
              "by processor time; the time of reading the frame alone is taken off):\n");
  for (const char* threads : {"-limit thread 1 ", ""}) {
    const double read = MagickSeconds(std::string(threads) + path + " null:");
    const double both = MagickSeconds(std::string(threads) + path + " -filter Mitchell -resize 640x360! null:");
    if (read > 0 && both > read) {
      const double seconds = both - read;
      std::printf("  %-18s %8.1f MP/s (%.2f ms of processor time a frame)\n", *threads ? "one thread" : "default threads",
                  double(kW) * kH / seconds / 1e6, seconds * 1e3);
    }
  }
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vell::ProcessingSetVectorLimit(vell::kVectorAvx2);
  CompareWithMagick();
  return 0;
}
