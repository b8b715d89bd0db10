// Audio encoder: analysis transform, psychoacoustic model with per-band quantizer search,
// hearing floor, and the block syntax that AudioDecodeBlock reads.
#include "audio/audio_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_decoder.h"
#include "audio/transforms.h"
#include "foundation/memory.h"

namespace vell {

struct AudioEncoder {
  uint32_t frame_len;       // transform length in values
  uint32_t frame_bytes;     // PCM bytes of one frame: base length x channels x 2
  uint32_t overlap_bytes;   // frame_bytes / 16, kept from one frame to the next
  uint32_t coded_channels;  // channels in DCT mode, 1 in DFT mode
  uint32_t channels;        // interleaved channels of the PCM
  uint32_t use_dct;         // 1 = DCT mode, 0 = real-DFT mode
  float scale;              // 1 / sqrt(frame_len)
  uint8_t* input;           // frame_bytes of PCM
  uint8_t* output;          // one coded block, 1.5 x frame_bytes
  uint32_t output_capacity;
  uint32_t first;           // 1 until the first frame is coded
  uint32_t band_count;
  uint32_t bytes_coded;     // PCM bytes reported as consumed
  uint32_t bytes_received;  // PCM bytes handed in
  uint32_t* band_edges;     // band_count + 1 bin indices
  float* band_weight;       // per band: 1 / (sum of the spreading function over all bands)
  float* history;           // per coded channel and bin: r1, phase1, r2, phase2
  float* hearing;           // per transform value: threshold of hearing in dB
  float* hearing_power;     // 10^(hearing / 10)
  float* band_floor;        // per band: smallest hearing value in the band, minus 14
  int32_t* work;            // transform work area
  float* table;             // transform table (serves both transforms)
  float* spectrum;          // frame_len transform values
  int16_t* quantized;       // frame_len quantized values
};

namespace {

// Critical band edges in Hz.
constexpr uint32_t kBandHz[25] = {0,    100,  200,  300,  400,  510,  630,  770,  920,
                                  1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700,
                                  4400, 5300, 6400, 7700, 9500, 12000, 15500};

// Spreading function by offset target - source band, from -3 to +7.
constexpr float kSpread[11] = {0.0000038f, 0.0010497f, 0.13477f,   1.0f,       0.07875f,  0.0146941f,
                               0.0052495f, 0.0005273f, 0.0000507f, 0.0000048f, 0.0000004f};
inline float Spread(int d) { return d >= -3 && d <= 7 ? kSpread[d + 3] : 0.0f; }

// Run lengths in groups, by 4-bit code (the decoder's table).
constexpr uint32_t kRunGroups[16] = {2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32, 64};

int SignificantBits(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// Bit writer over the output buffer, least significant bit first in little-endian words.
// Writes past the capacity are dropped (the block sizes make that impossible).
class BitWriter {
 public:
  BitWriter(uint8_t* out, uint32_t capacity) : out_(out), capacity_(capacity) {}

  void Put(uint32_t value, int bits) {
    if (bits == 0) return;
    acc_ |= uint64_t(value & uint32_t((uint64_t(1) << bits) - 1)) << count_;
    count_ += bits;
    if (count_ >= 32) {
      Emit(uint32_t(acc_));
      acc_ >>= 32;
      count_ -= 32;
    }
  }

  // Pads to a whole word and returns the bytes written.
  uint32_t Finish() {
    if (count_ > 0) Emit(uint32_t(acc_));
    acc_ = 0;
    count_ = 0;
    return pos_;
  }

 private:
  void Emit(uint32_t w) {
    if (pos_ + 4 > capacity_) return;
    out_[pos_] = uint8_t(w);
    out_[pos_ + 1] = uint8_t(w >> 8);
    out_[pos_ + 2] = uint8_t(w >> 16);
    out_[pos_ + 3] = uint8_t(w >> 24);
    pos_ += 4;
  }

  uint8_t* out_;
  uint32_t capacity_;
  uint32_t pos_ = 0;
  uint64_t acc_ = 0;
  int count_ = 0;
};

// The 29-bit field: exponent e = significant bits of round(|x|), mantissa round(|x| 2^(23-e)).
uint32_t Field29(float x) {
  const double ax = std::fabs(double(x));
  int e = SignificantBits(uint32_t(std::min(std::round(ax), 2147483647.0)));
  double m = std::round(std::ldexp(ax, 23 - e));
  if (m > 0x7FFFFF) m = 0x7FFFFF;  // cannot happen for |x| below 2^31; kept as a guard
  return uint32_t(e) + 32u * uint32_t(m) + (x < 0 ? 1u << 28 : 0u);
}

inline int32_t Quantize(float x, float step) {
  const float q = std::round(std::fabs(x) / step);
  const int32_t m = q >= 32767.0f ? 32767 : int32_t(q);
  return x < 0 ? -m : m;
}

// Squared reconstruction error of the band's values at quantizer index v.
double BandError(const float* values, uint32_t begin, uint32_t end, uint32_t v) {
  const float step = AudioQuantizerStep(v);
  double err = 0;
  for (uint32_t i = begin; i < end; ++i) {
    const double d = double(values[i]) - double(Quantize(values[i], step)) * double(step);
    err += d * d;
  }
  return err;
}

// Psychoacoustic model on the packed analysis spectrum of one coded channel: the band
// quantizer indices.
void ChooseQuantizers(AudioEncoder* e, uint32_t ch, const float* a, uint32_t quality, uint32_t* index) {
  const uint32_t half = e->frame_len / 2;
  const uint32_t bands = e->band_count;
  float* hist = e->history + size_t(ch) * half * 4;
  double energy[25], tonal[25];

  for (uint32_t b = 0; b < bands; ++b) {
    double sum_p = 0, sum_r = 0, sum_rt = 0;
    for (uint32_t k = e->band_edges[b]; k < e->band_edges[b + 1]; ++k) {
      float p, phase;
      if (k == 0) {  // the DC / Nyquist pair stands in as the values 1 and 0
        p = 1.0f;
        phase = 0.0f;
      } else {
        const float re = a[2 * k], im = a[2 * k + 1];
        p = re * re + im * im;
        if (p < 0.0005f) {
          p = 0.0005f;
          phase = 0.0f;
        } else {
          phase = std::atan2(-im, re);
        }
      }
      sum_p += p;
      // Unpredictability of the bin from the two previous frames.
      float* h = hist + 4 * k;
      const float r = std::sqrt(p);
      const float rp = 2 * h[0] - h[2];
      const float err_phase = 2 * h[1] - h[3] - phase;
      const float den = r + std::fabs(rp);
      float u = den < 2.5f ? 0.5f : std::sqrt(err_phase * err_phase + (rp - r) * (rp - r)) / den;
      if (u > 0.5f || u < 0.05f) u = 0.5f;
      h[2] = h[0];
      h[3] = h[1];
      h[0] = r;
      h[1] = phase;
      sum_r += r;
      sum_rt += r * (-0.43 * std::log(double(u)) - 0.29);
    }
    const uint32_t bins = e->band_edges[b + 1] - e->band_edges[b];
    energy[b] = sum_p;
    tonal[b] = (bins == 0 || sum_r < 2.5 * bins) ? 0.0 : sum_p * (sum_rt / sum_r);
  }

  const double margin_quality = 12.0 - double(std::min<uint32_t>(quality, 12));
  for (uint32_t i = 0; i < bands; ++i) {
    double se = 0, st = 0;
    for (uint32_t j = 0; j < bands; ++j) {
      const double s = Spread(int(i) - int(j));
      se += energy[j] * s;
      st += tonal[j] * s;
    }
    const double t = se <= 0.0005 ? 0.0 : std::clamp(st / se, 0.0, 1.0);
    const double level = 10 * std::log10(se);
    const double m = t * (i + 14.5) + (1 - t) * 5.5 + margin_quality;
    const double threshold = level < m ? 0.0 : std::pow(10.0, (level - m) / 10) * e->band_weight[i];

    // The coarsest quantizer whose error stays within the threshold (positions 0 and 1 are
    // coded exactly and take no part).
    const uint32_t begin = std::max<uint32_t>(2, 2 * e->band_edges[i]);
    const uint32_t end = 2 * e->band_edges[i + 1];
    uint32_t low = 0, high = 256, v = 128, chosen = 0;
    double best = -1;
    for (;;) {
      const double err = begin < end ? BandError(a, begin, end, v) : 0.0;
      if (err <= threshold) {
        low = v;
        if (err >= best) {
          best = err;
          chosen = v;
        }
      } else {
        high = v;
      }
      const uint32_t next = (low + high) / 2;
      if (next == v) break;
      v = next;
    }

    // Hearing floor: never spend precision below the threshold of hearing.
    if (chosen < 255) {
      const double f = double(quality) + e->band_floor[i];
      if (f > 0.664 * chosen) chosen = uint32_t(std::min(255.0, std::round((f + 0.3319) * 1.5060241)));
    }
    index[i] = chosen;
  }
}

// Quantizes one coded channel's transform values and writes them.
void WriteChannel(AudioEncoder* e, BitWriter& w, const float* x, const uint32_t* index, uint32_t quality) {
  const uint32_t n = e->frame_len;
  w.Put(Field29(x[0]), 29);
  w.Put(Field29(x[1]), 29);
  for (uint32_t b = 0; b < e->band_count; ++b) w.Put(index[b], 8);

  int16_t* qv = e->quantized;
  const float quality_gain = float(std::pow(10.0, 2.0 * quality / 10.0));
  for (uint32_t b = 0; b < e->band_count; ++b) {
    const float step = AudioQuantizerStep(index[b]);
    const uint32_t end = 2 * e->band_edges[b + 1];
    for (uint32_t i = std::max<uint32_t>(2, 2 * e->band_edges[b]); i < end; ++i) {
      const float v = x[i];
      qv[i] = v * v < e->hearing_power[i] * quality_gain ? 0 : int16_t(Quantize(v, step));
    }
  }

  // Widths of the groups of 8 from position 2 (the last group is shorter).
  const uint32_t groups = (n - 2 + 7) / 8;
  uint8_t width[kMaxTransformLength / 8];
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t widest = 0;
    for (uint32_t i = 2 + 8 * g; i < std::min(n, 10 + 8 * g); ++i) widest |= uint32_t(std::abs(qv[i]));
    width[g] = uint8_t(SignificantBits(widest));
  }

  uint32_t g = 0;
  while (g < groups) {
    uint32_t same = 1;
    while (g + same < groups && width[g + same] == width[g]) ++same;
    while (same > 0) {
      uint32_t take = 1;
      if (same >= 2) {
        int code = 15;
        while (kRunGroups[code] > same) --code;
        take = kRunGroups[code];
        w.Put(1, 1);
        w.Put(uint32_t(code), 4);
      } else {
        w.Put(0, 1);
      }
      const int wd = width[g];
      w.Put(uint32_t(wd), 4);
      if (wd > 0) {
        const uint32_t end = std::min(n, 2 + 8 * (g + take));
        for (uint32_t i = 2 + 8 * g; i < end; ++i) {
          const int32_t v = qv[i];
          w.Put(uint32_t(std::abs(v)), wd);
          if (v) w.Put(v < 0 ? 1 : 0, 1);
        }
      }
      g += take;
      same -= take;
    }
  }
}

}  // namespace

AudioEncoder* AudioEncoderCreate(uint32_t sample_rate, uint32_t channels, bool use_dct) {
  if (sample_rate == 0 || sample_rate > 0xFFFF || (channels != 1 && channels != 2)) return nullptr;
  const uint32_t base = AudioBaseLength(sample_rate);
  const uint32_t frame_len = use_dct ? base : base * channels;
  const uint32_t rate = use_dct ? sample_rate : sample_rate * channels;
  const uint32_t coded_channels = use_dct ? channels : 1;
  const uint32_t frame_bytes = base * channels * 2;
  const uint32_t output_capacity = (frame_bytes * 3 / 2 + 3) & ~3u;
  const uint32_t nyquist = (rate + 1) / 2;
  uint32_t band_count = 0;
  while (band_count < 25 && kBandHz[band_count] < nyquist) ++band_count;

  AudioEncoder tmp{};
  ArenaAddT(&tmp.input, frame_bytes);
  ArenaAddT(&tmp.output, output_capacity);
  ArenaAddT(&tmp.band_edges, (band_count + 1) * 4);
  ArenaAddT(&tmp.band_weight, band_count * 4);
  ArenaAddT(&tmp.history, coded_channels * (frame_len / 2) * 4 * 4);
  ArenaAddT(&tmp.hearing, frame_len * 4);
  ArenaAddT(&tmp.hearing_power, frame_len * 4);
  ArenaAddT(&tmp.band_floor, band_count * 4);
  ArenaAddT(&tmp.work, TransformWorkInts(frame_len) * 4);
  ArenaAddT(&tmp.table, (use_dct ? CosineTableFloats(frame_len) : RealDftTableFloats(frame_len)) * 4);
  ArenaAddT(&tmp.spectrum, frame_len * 4);
  ArenaAddT(&tmp.quantized, frame_len * 2);
  auto* e = static_cast<AudioEncoder*>(ArenaAlloc(sizeof(AudioEncoder)));
  if (!e) return nullptr;
  *e = tmp;  // the buffer pointers were stored into tmp's slots

  e->frame_len = frame_len;
  e->frame_bytes = frame_bytes;
  e->overlap_bytes = frame_bytes / 16;
  e->coded_channels = coded_channels;
  e->channels = channels;
  e->use_dct = use_dct ? 1 : 0;
  e->scale = float(1.0 / std::sqrt(double(frame_len)));
  e->output_capacity = output_capacity;
  e->first = 1;
  e->band_count = band_count;
  e->bytes_coded = 0;
  e->bytes_received = 0;

  const uint32_t half = frame_len / 2;
  for (uint32_t j = 0; j < band_count; ++j) e->band_edges[j] = uint32_t(uint64_t(half) * kBandHz[j] / nyquist);
  e->band_edges[band_count] = half;
  for (uint32_t l = 0; l < band_count; ++l) {
    double sum = 0;
    for (uint32_t k = 0; k < band_count; ++k) sum += Spread(int(l) - int(k));
    e->band_weight[l] = float(1.0 / sum);
  }
  for (uint32_t i = 0; i < frame_len; ++i) {
    // In DFT mode two interleaved channels share one transform at twice the rate: the upper
    // half of its spectrum holds the channels' difference, mirrored. Its audibility is that of
    // the mirrored frequency; taken at face value (up to twice the real Nyquist frequency) the
    // threshold of hearing would silence the difference and the track would decode as mono.
    uint64_t hz = uint64_t(i) * nyquist / frame_len;
    if (!use_dct && channels == 2 && hz > sample_rate / 2) hz = sample_rate - hz;
    const double f = double(hz) / 1000.0;  // kHz
    const double h = f > 0 ? 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
                                 0.001 * f * f * f * f + 28.0
                           : HUGE_VAL;  // no hearing at 0 Hz
    e->hearing[i] = float(h);
    e->hearing_power[i] = float(std::pow(10.0, h / 10.0));
  }
  for (uint32_t l = 0; l < band_count; ++l) {
    float floor = 1000.0f;
    for (uint32_t i = 2 * e->band_edges[l]; i < 2 * e->band_edges[l + 1]; ++i)
      floor = std::min(floor, e->hearing[i] - 14.0f);
    e->band_floor[l] = floor;
  }
  std::memset(e->history, 0, size_t(coded_channels) * half * 4 * sizeof(float));
  std::memset(e->work, 0, TransformWorkInts(frame_len) * 4);
  return e;
}

uint8_t* AudioEncoderInput(AudioEncoder* e, uint32_t* wanted_bytes) {
  if (e->first) {
    *wanted_bytes = e->frame_bytes;
    return e->input;
  }
  *wanted_bytes = e->frame_bytes - e->overlap_bytes;
  return e->input + e->overlap_bytes;
}

const uint8_t* AudioEncoderEncode(AudioEncoder* e, uint32_t quality, uint32_t delivered, uint32_t* coded_bytes,
                                  uint32_t* consumed) {
  quality = std::min<uint32_t>(quality, 99);
  const uint32_t kept = e->first ? 0 : e->overlap_bytes;
  delivered = std::min(delivered, e->frame_bytes - kept);
  e->bytes_received += delivered;

  const uint32_t n = e->frame_len;
  const uint32_t step = e->use_dct ? e->channels : 1;  // interleave stride of a coded channel
  const uint32_t held = (kept + delivered) / 2;         // whole 16-bit samples in the input
  int16_t* pcm = reinterpret_cast<int16_t*>(e->input);
  // A short input is completed in the buffer itself by repeating each coded channel's last
  // sample (the last sample of the interleaved sequence in DFT mode), so that the overlap
  // kept for the next frame holds that repetition, never bytes that were not delivered.
  const uint32_t total = e->frame_bytes / 2;
  for (uint32_t p = held; p < total; ++p) pcm[p] = p >= step ? pcm[p - step] : 0;
  float* a = e->spectrum;
  BitWriter w(e->output, e->output_capacity);
  if (e->use_dct) w.Put(0, 2);

  for (uint32_t ch = 0; ch < e->coded_channels; ++ch) {
    auto sample = [&](uint32_t k) -> float { return float(pcm[k * step + ch]); };

    // Analysis: tapered ends, forward real DFT.
    const uint32_t taper = n / 32;
    for (uint32_t k = 0; k < n; ++k) {
      float v = sample(k);
      float t = 1.0f;
      if (k < taper)
        t = float(k) / float(taper);
      else if (k >= n - taper)
        t = float(n - k) / float(taper);
      if (t < 1.0f) {
        v *= t * t * (3.0f - 2.0f * t);
        if (std::fabs(v) < 0.001f) v = 0.0f;
      }
      a[k] = v;
    }
    RealDFT(n, 1, a, e->work, e->table);
    for (uint32_t k = 0; k < n; ++k) a[k] *= e->scale;
    uint32_t index[25];
    ChooseQuantizers(e, ch, a, quality, index);

    // Coding transform of the untapered samples.
    for (uint32_t k = 0; k < n; ++k) a[k] = sample(k);
    if (e->use_dct) {
      CosineTransform(n, -1, a, e->work, e->table);
      a[0] *= 0.5f;
    } else {
      RealDFT(n, 1, a, e->work, e->table);
    }
    for (uint32_t k = 0; k < n; ++k) a[k] *= e->scale;
    WriteChannel(e, w, a, index, quality);
  }
  *coded_bytes = w.Finish();

  std::memmove(e->input, e->input + e->frame_bytes - e->overlap_bytes, e->overlap_bytes);
  e->first = 0;
  const uint32_t take = std::min(e->frame_bytes - e->overlap_bytes, e->bytes_received - e->bytes_coded);
  e->bytes_coded += take;
  *consumed = take;
  return e->output;
}

void AudioEncoderFree(AudioEncoder* e) { kepfree(e); }

uint32_t AudioEncoderFrameBytes(const AudioEncoder* e) { return e->frame_bytes; }
uint32_t AudioEncoderOverlapBytes(const AudioEncoder* e) { return e->overlap_bytes; }

}  // namespace vell
