// Audio codec speed (as multiples of real time) and round-trip quality (SNR and bit rate).
//
//   BM_Decode/<rate>/<channels>/<dct>   counter x_realtime: seconds of sound decoded per second
//   BM_Encode/<rate>/<channels>/<dct>   likewise for encoding (quality 4)
//   BM_Quality/<signal>/<quality>/<dct> counters snr_db and kbps for 44100 Hz stereo, 2 s
//                                       (signal 0 tones, 1 chirp, 2 noise, 3 speech-like bursts)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/audio_encoder.h"

namespace {

using vell::AudioDecoder;
using vell::AudioEncoder;

// Builds interleaved 16-bit PCM of rate*seconds frames; the generator is seeded with kind + 1, so
// each kind gives the same samples on every run and every benchmark.
std::vector<int16_t> Signal(int kind, uint32_t rate, uint32_t channels, double seconds) {
  const uint32_t frames = uint32_t(rate * seconds);
  std::vector<int16_t> s(size_t(frames) * channels);
  std::mt19937 rng(kind + 1);
  std::normal_distribution<double> gauss(0.0, 1.0);
  double phase = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    for (uint32_t c = 0; c < channels; ++c) {
      double v = 0;
      switch (kind) {
        case 0:  // a chord of steady tones, different per channel
          v = 5000 * std::sin(2 * M_PI * (440 + 110 * c) * t) + 3000 * std::sin(2 * M_PI * 1250 * t + c) +
              1500 * std::sin(2 * M_PI * 5000 * t);
          break;
        case 1:  // a chirp from 100 Hz to 10 kHz over the length
          // The phase advances once per frame, on channel 0 only, so both channels share one
          // instantaneous frequency, 100 + 9900 t / seconds; at t = 1 of 2 s that is 5050 Hz, and
          // channel 1 is offset by 0.5 rad.
          if (c == 0) phase += 2 * M_PI * (100 + 9900 * t / seconds) / rate;
          v = 9000 * std::sin(phase + c * 0.5);
          break;
        case 2:  // white noise
          v = 4000 * gauss(rng);
          break;
        default: {  // voiced bursts: harmonics of a gliding pitch, formant-weighted, with pauses
          // Each 0.4 s period holds 0.25 s of voiced sound, then 0.15 s of only the noise floor
          // added below.
          const double burst = std::fmod(t, 0.4);
          if (burst < 0.25) {
            const double f0 = 110 + 60 * std::sin(2 * M_PI * 1.3 * t) + 20 * c;
            const double env = std::sin(M_PI * burst / 0.25);
            // Harmonics stop below 5000 Hz; at f0 = 110 the last is h = 45, at 4950 Hz.
            for (int h = 1; h * f0 < 5000; ++h) {
              const double f = h * f0;
              // Three Gaussian bumps weight the harmonics, peaking near 700, 1800 and 2800 Hz with
              // falling strength.
              const double formant = std::exp(-std::pow((f - 700) / 300, 2)) + 0.6 * std::exp(-std::pow((f - 1800) / 400, 2)) +
                                     0.3 * std::exp(-std::pow((f - 2800) / 500, 2));
              v += env * 7000 * formant * std::sin(2 * M_PI * f * t) / std::sqrt(h);
            }
          }
          // A low noise floor is added to every sample, pauses included, so no stretch is digital
          // silence.
          v += 60 * gauss(rng);
        }
      }
      // The summed harmonics can exceed the 16-bit range, and a double outside that range may not
      // be converted to int16_t, so it is clamped first.
      s[size_t(i) * channels + c] = int16_t(std::max(-32768.0, std::min(32767.0, v)));
    }
  }
  return s;
}

struct Coded {
  std::vector<uint8_t> data;
  uint32_t decoded_bytes = 0;
};

// Each pass asks the encoder where its input goes and how much it wants, copies that much or
// whatever is left, and sends 0 bytes once the source is used up, so the encoder pads the final
// frame by repeating the last sample; the loop ends when the blocks account for all total bytes.
Coded Encode(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t channels, bool dct, uint32_t quality) {
  AudioEncoder* e = vell::AudioEncoderCreate(rate, channels, dct);
  Coded out;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(pcm.data());
  const uint32_t total = uint32_t(pcm.size() * 2);
  uint32_t fed = 0;
  while (out.decoded_bytes < total) {
    uint32_t wanted, bytes, consumed;
    uint8_t* in = vell::AudioEncoderInput(e, &wanted);
    const uint32_t got = std::min(wanted, total - fed);
    std::memcpy(in, src + fed, got);
    fed += got;
    const uint8_t* block = vell::AudioEncoderEncode(e, quality, got, &bytes, &consumed);
    out.data.insert(out.data.end(), block, block + bytes);
    // The step is capped at what remains, so decoded_bytes never exceeds the source length even
    // when the padded last block reports a full frame step.
    out.decoded_bytes += std::min(consumed, total - out.decoded_bytes);
    // Stops the loop if a block accounts for no PCM, which would otherwise repeat forever.
    if (consumed == 0) break;
  }
  vell::AudioEncoderFree(e);
  return out;
}

// The concatenated blocks go to the decoder as one packet, and the output holds decoded_bytes / 2
// samples.
std::vector<int16_t> Decode(const Coded& c, uint32_t rate, uint32_t channels, bool dct) {
  AudioDecoder* d = vell::AudioDecoderOpen(rate, channels, dct);
  std::vector<int16_t> pcm(c.decoded_bytes / 2);
  vell::AudioDecodePacketTo(d, c.data.data(), uint32_t(c.data.size()), c.decoded_bytes, pcm.data(),
                            uint32_t(pcm.size() * 2));
  vell::AudioDecoderClose(d);
  return pcm;
}

constexpr double kSeconds = 2.0;

void BM_Decode(benchmark::State& state) {
  const uint32_t rate = uint32_t(state.range(0)), channels = uint32_t(state.range(1));
  const bool dct = state.range(2) != 0;
  // Encoding runs once, outside the timing; each iteration opens a fresh decoder, so no decoder
  // state carries from one pass to the next.
  const Coded c = Encode(Signal(3, rate, channels, kSeconds), rate, channels, dct, 4);
  std::vector<int16_t> pcm(c.decoded_bytes / 2);
  for (auto _ : state) {
    AudioDecoder* d = vell::AudioDecoderOpen(rate, channels, dct);
    vell::AudioDecodePacketTo(d, c.data.data(), uint32_t(c.data.size()), c.decoded_bytes, pcm.data(),
                              uint32_t(pcm.size() * 2));
    vell::AudioDecoderClose(d);
    benchmark::DoNotOptimize(pcm.data());
  }
  // kIsRate divides by the measured time: 10 iterations of 2 s of sound in 0.5 s give 40.
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Encode(benchmark::State& state) {
  const uint32_t rate = uint32_t(state.range(0)), channels = uint32_t(state.range(1));
  const bool dct = state.range(2) != 0;
  const std::vector<int16_t> pcm = Signal(3, rate, channels, kSeconds);
  // Each iteration includes creating and freeing the encoder as well as coding.
  for (auto _ : state) benchmark::DoNotOptimize(Encode(pcm, rate, channels, dct, 4).data.data());
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Quality(benchmark::State& state) {
  const int kind = int(state.range(0));
  const uint32_t quality = uint32_t(state.range(1));
  const bool dct = state.range(2) != 0;
  const uint32_t rate = 44100, channels = 2;
  const std::vector<int16_t> pcm = Signal(kind, rate, channels, kSeconds);
  Coded c;
  std::vector<int16_t> out;
  // Iterations(1) makes this loop run once; c and out stay alive after it for the measurement.
  for (auto _ : state) {
    c = Encode(pcm, rate, channels, dct, quality);
    out = Decode(c, rate, channels, dct);
  }
  double s = 0, n = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    s += double(pcm[i]) * pcm[i];
    n += double(pcm[i] - out[i]) * (pcm[i] - out[i]);
  }
  // SNR is signal energy over error energy, with the error floored at 1, so a lossless round trip
  // still gives a finite figure.
  state.counters["snr_db"] = 10 * std::log10(s / std::max(n, 1.0));
  // Coded size over the clip length: 50000 bytes in 2 s are 200 kbps.
  state.counters["kbps"] = double(c.data.size()) * 8 / kSeconds / 1000;
}

// Two ArgsProduct calls register 22050 Hz mono and 44100 Hz stereo, each with both transform
// kinds.
BENCHMARK(BM_Decode)->ArgsProduct({{22050}, {1}, {0, 1}})->ArgsProduct({{44100}, {2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->ArgsProduct({{22050}, {1}, {0, 1}})->ArgsProduct({{44100}, {2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quality)->ArgsProduct({{0, 1, 2, 3}, {0, 4, 8, 12, 30}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
