// Speed of the media library's sound path, as multiples of real time, and DPCM packet sizes.
//
//   BM_Read/<source rate>/<output rate>     SFile reading a 44100 Hz (or 22050 Hz) 16-bit
//                                           stereo WAV, converted to 16-bit stereo at the
//                                           output rate (x_realtime: seconds of sound / second)
//   BM_DpcmWrite/<level>/<channels>         CSFile writing DPCM packets of 16384 bytes from a
//                                           44100 Hz 16-bit WAV (percent: packets / PCM size)
//   BM_DpcmDecode/<level>/<channels>        CSDecode turning those packets back into PCM
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kepfile.h"
#include "kepsound.h"
#include "tools/common/tool_output.h"

namespace {

// Length of every test file in seconds; each x_realtime counter multiplies it by the iteration
// count and, as a rate, divides by the measured time, so 20 reads in 1 second would show 100.
constexpr double kSeconds = 5.0;

// A chord with a little noise, written as a canonical WAV under /tmp; removed at exit.
struct SoundFile {
  std::string path;
  uint32_t rate, channels;
  SoundFile(uint32_t r, uint32_t ch) : rate(r), channels(ch) {
    // The process id, rate and channel count keep the three files of one run apart, and also the
    // files of runs going at the same time.
    path = "/tmp/vell_sound_bench_" + std::to_string(getpid()) + "_" + std::to_string(r) + "_" + std::to_string(ch) + ".wav";
    // At 44100 Hz stereo this is 220500 frames and 882000 data bytes, which follow the 44-byte
    // header.
    const uint32_t frames = uint32_t(rate * kSeconds);
    const uint32_t data = frames * 2 * channels;
    std::vector<uint8_t> w(44 + data);
    vtools::WavHeader(w.data(), rate, channels, 16, data);
    // Stores the low n bytes of v little-endian at offset at.
    auto put = [&](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) w[at + i] = uint8_t(v >> (8 * i));
    };
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 300.0);
    for (uint32_t i = 0; i < frames; ++i) {
      const double t = double(i) / rate;
      for (uint32_t c = 0; c < channels; ++c) {
        // Channel c gets its own fundamental (220 Hz, then 275 Hz) over a shared 1320 Hz tone, and
        // each sample gets Gaussian noise with a deviation of 300.
        const double v = 6000 * std::sin(2 * M_PI * (220 + 55 * c) * t) + 3000 * std::sin(2 * M_PI * 1320 * t) +
                         noise(rng);
        // The int32 cast and then the 16-bit mask give the two's-complement sample; samples are
        // interleaved by channel.
        put(44 + (size_t(i) * channels + c) * 2, uint32_t(int32_t(v)) & 0xFFFF, 2);
      }
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      std::fwrite(w.data(), 1, w.size(), f);
      std::fclose(f);
    }
  }
  // The files live in function statics of File, so they are removed at program exit.
  ~SoundFile() { std::remove(path.c_str()); }
};

// All three files are built together on the first call. 22050 Hz always gets stereo; any other
// rate gets the 44100 Hz file with the requested channel count.
SoundFile& File(uint32_t rate, uint32_t channels) {
  static SoundFile f44s(44100, 2), f22s(22050, 2), f44m(44100, 1);
  if (rate == 22050) return f22s;
  return channels == 1 ? f44m : f44s;
}

void BM_Read(benchmark::State& state) {
  const uint32_t from = uint32_t(state.range(0)), to = uint32_t(state.range(1));
  SoundFile& f = File(from, 2);
  std::vector<uint8_t> buf(65536);
  // Opening and closing are inside the timed loop, so their cost counts with the reading; SFileGet
  // is called until it returns zero.
  for (auto _ : state) {
    SFILE* s = SFileOpen(f.path.c_str(), to, 16, 2, 0, 0, 0, 0, 0, 0, nullptr);
    while (SFileGet(s, buf.data(), uint32_t(buf.size()))) {
    }
    SFileClose(s);
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
// Each pair is a source rate and an output rate: the same rate, down-conversion to 22050 and 8000
// Hz, and up-conversion from 22050 Hz.
BENCHMARK(BM_Read)->Args({44100, 44100})->Args({44100, 22050})->Args({44100, 8000})->Args({22050, 44100})->Args({22050, 48000})->Unit(benchmark::kMillisecond);

// Packets of one DPCM run, kept for the decoding benchmark.
std::vector<std::vector<uint8_t>> WritePackets(uint32_t level, uint32_t channels, double* percent) {
  // Encodes through CSFilePut in 16384-byte steps into a KEP file, recording each returned packet
  // size until it returns zero. It then reads the file back and splits it in order by those sizes;
  // a missing file or a short read ends the list early.
  SoundFile& f = File(44100, channels);
  const std::string out = f.path + ".pak";
  CSFILE* cs = CSFileOpen(f.path.c_str(), level, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
  KEPFILE* k = KEPFileCreate(65536, out.c_str());
  CSFileSetOutput(cs, k);
  // percent compares cs's packets_total with decoded_total after the last packet: 25000 of 100000
  // bytes gives 25.
  std::vector<uint32_t> sizes;
  while (uint32_t n = CSFilePut(cs, 16384)) sizes.push_back(n);
  *percent = 100.0 * double(cs->packets_total) / double(cs->decoded_total);
  CSFileClose(cs);
  KEPFileClose(k);
  std::vector<std::vector<uint8_t>> packets;
  FILE* in = std::fopen(out.c_str(), "rb");
  for (uint32_t n : sizes) {
    std::vector<uint8_t> p(n);
    if (!in || std::fread(p.data(), 1, n, in) != n) break;
    packets.push_back(std::move(p));
  }
  if (in) std::fclose(in);
  std::remove(out.c_str());
  return packets;
}

void BM_DpcmWrite(benchmark::State& state) {
  const uint32_t level = uint32_t(state.range(0)), channels = uint32_t(state.range(1));
  double percent = 0;
  // Each iteration times the whole of WritePackets, read-back included; percent keeps the last
  // iteration's figure and is reported as a plain counter.
  for (auto _ : state) WritePackets(level, channels, &percent);
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["percent"] = percent;
}
BENCHMARK(BM_DpcmWrite)->Args({0, 2})->Args({30, 2})->Args({55, 2})->Args({0, 1})->Unit(benchmark::kMillisecond);

void BM_DpcmDecode(benchmark::State& state) {
  const uint32_t level = uint32_t(state.range(0)), channels = uint32_t(state.range(1));
  double percent = 0;
  // Packets are made once, outside the timing; each iteration then decodes the full set with a
  // fresh decoder.
  const auto packets = WritePackets(level, channels, &percent);
  // Output capacity of 1 MiB offered to each packet.
  std::vector<uint8_t> pcm(1 << 20);
  for (auto _ : state) {
    CSDECODER* d = CSDecodeOpen(CSFILE_PACKET_DPCM, 44100, 16, channels);
    for (const auto& p : packets)
      benchmark::DoNotOptimize(CSDecodePacket(d, p.data(), uint32_t(p.size()), pcm.data(), uint32_t(pcm.size())));
    CSDecodeClose(d);
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DpcmDecode)->Args({0, 2})->Args({55, 2})->Args({0, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
