// Conversion throughput in megapixels per second (of source pixels): every format at 1:1
// and the doubled / interlaced options, on the portable and the vector path, next to the
// reference library's I420 to ARGB conversion and a plain copy of the destination size.
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true and read the
// MP/s of the "_max" rows (the fastest repetition) when other work shares the processor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "convert/yuv_convert.h"
#include "convert/yuv_cpu.h"

#ifdef VELL_HAVE_LIBYUV
#include <libyuv/convert_argb.h>
#endif

namespace {

struct Buffers {
  int w, h;
  std::vector<uint8_t> planes, alpha, dest;
};

Buffers& Frame(int w, int h) {
  static Buffers b[2];
  Buffers& f = b[w > 1000];
  if (f.w != w) {
    f.w = w;
    f.h = h;
    f.planes.resize(size_t(w) * h * 3 / 2);
    f.alpha.resize(size_t(w) * h);
    std::mt19937 rng(1);
    for (auto& p : f.planes) p = uint8_t(rng());
    for (auto& p : f.alpha) p = uint8_t(rng());
    f.dest.assign(size_t(w) * h * 4 * 4 + 64, 0);  // room for option 4 at 4 bytes per pixel
  }
  return f;
}

void Rate(benchmark::State& state, int w, int h) {
  state.counters["MP/s"] = benchmark::Counter(double(w) * h * double(state.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// args: format code, option, vector (0/1), width, height, alpha plane (0/1)
void BM_Convert(benchmark::State& state) {
  const int code = int(state.range(0)), option = int(state.range(1));
  const bool vector = state.range(2) != 0;
  const int w = int(state.range(3)), h = int(state.range(4));
  Buffers& f = Frame(w, h);
  int dw, dh;
  vell::YuvDisplaySize(option, w, h, &dw, &dh);
  const int bpp = vell::YuvBytesPerPixel(code);
  vell::YuvTarget t{f.dest.data(), dw * bpp, dw, dh, 0, 0};
  vell::YuvSource s{f.planes.data(), w, h, state.range(5) ? f.alpha.data() : nullptr};
  const uint32_t flags = uint32_t(code) | uint32_t(option) << 28 | (vector ? 0 : 0x40000u);
  for (auto _ : state) {
    vell::YuvConvert(t, s, 0, 0, w, h, flags);
    benchmark::ClobberMemory();
  }
  Rate(state, w, h);
  state.SetLabel(vector ? "vector" : "portable");
}

void BM_Memcpy32(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  Buffers& f = Frame(w, h);
  const size_t n = size_t(w) * h * 4;
  static std::vector<uint8_t> src;
  src.resize(n);
  for (auto _ : state) {
    std::memcpy(f.dest.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  Rate(state, w, h);
}

#ifdef VELL_HAVE_LIBYUV
void BM_LibyuvI420ToARGB(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  Buffers& f = Frame(w, h);
  const uint8_t* y = f.planes.data();
  const uint8_t* v = y + size_t(w) * h;
  const uint8_t* u = v + size_t(w / 2) * (h / 2);
  for (auto _ : state) {
    libyuv::I420ToARGB(y, w, u, w / 2, v, w / 2, f.dest.data(), w * 4, w, h);
    benchmark::ClobberMemory();
  }
  Rate(state, w, h);
}
#endif

// The machine is shared: the fastest repetition is the figure to compare. Statistics
// apply to the times and the counters alike, so the "max" rows carry the best MP/s.
double Largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Sizes(benchmark::internal::Benchmark* b, bool formats) {
  b->ComputeStatistics("max", Largest);
  for (auto [w, h] : {std::pair{640, 480}, std::pair{1920, 1080}}) {
    if (!formats) {
      b->Args({w, h});
      continue;
    }
    // 1:1, every format (the alpha codes with and without an alpha plane), both paths.
    for (int code = 1; code <= 15; ++code)
      for (int vec = 0; vec < 2; ++vec) {
        if (code == 15 && vec) continue;  // a copy: no vector variant
        b->Args({code, 0, vec, w, h, 0});
        if (code >= 5 && code <= 8) b->Args({code, 0, vec, w, h, 1});
      }
    // Options 1, 3, 4 and 6 for one format of each pixel size and YUY2.
    for (int option : {1, 3, 4, 6})
      for (int code : {3, 1, 10, 13})
        for (int vec = 0; vec < 2; ++vec) b->Args({code, option, vec, w, h, 0});
  }
}

BENCHMARK(BM_Convert)
    ->ArgNames({"code", "option", "vec", "w", "h", "alpha"})
    ->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, true); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy32)->ArgNames({"w", "h"})->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, false); })->Unit(benchmark::kMicrosecond);
#ifdef VELL_HAVE_LIBYUV
BENCHMARK(BM_LibyuvI420ToARGB)->ArgNames({"w", "h"})->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, false); })->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
