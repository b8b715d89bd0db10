// Audio decoder: bit syntax of a coded block, dequantization, inverse transform, PCM
// rounding and the overlap blend between blocks.
#include "audio/audio_decoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/transforms.h"
#include "foundation/container.h"
#include "foundation/memory.h"

namespace vell {
namespace {

// Critical frequencies in Hz: the quantizer bands start at these.
constexpr uint32_t kCriticalHz[25] = {0,    100,  200,  300,  400,  510,  630,  770,  920,
                                      1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700,
                                      4400, 5300, 6400, 7700, 9500, 12000, 15500};

// Run lengths in groups of 8 coefficients, by 4-bit code.
constexpr uint32_t kRunGroups[16] = {2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32, 64};

// The coefficient scratch shared by every decoder, created by the first open.
std::atomic<float*> g_scratch{nullptr};

float* SharedScratch() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  float* p = g_scratch.load(std::memory_order_relaxed);
  if (!p) {
    p = static_cast<float*>(kepmalloc(kMaxTransformLength * sizeof(float)));
    g_scratch.store(p, std::memory_order_release);
  }
  return p;
}

// Little-endian 32-bit words, least significant bit first, never reading at or past
// data + size: missing bytes read as zero.
class BitReader {
 public:
  BitReader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}

  // n from 0 to 32 bits; a word is loaded only when its bits are needed.
  uint32_t Read(int n) {
    if (bits_ < n) {
      cache_ |= uint64_t(LoadWord()) << bits_;
      bits_ += 32;
    }
    const uint32_t v = uint32_t(cache_ & ((uint64_t(1) << n) - 1));
    cache_ >>= n;
    bits_ -= n;
    return v;
  }

  uint32_t WordsLoaded() const { return words_; }

 private:
  uint32_t LoadWord() {
    const uint64_t offset = uint64_t(words_++) * 4;
    if (offset + 4 <= size_) return ReadLE32(data_ + offset);
    uint32_t w = 0;
    for (uint64_t i = offset; i < size_; ++i) w |= uint32_t(data_[i]) << (8 * (i - offset));
    return w;
  }

  const uint8_t* data_;
  uint32_t size_;
  uint32_t words_ = 0;
  uint64_t cache_ = 0;
  int bits_ = 0;
};

// The 29-bit field of the first two coefficients: bits 0-4 exponent e, bits 5-27 mantissa
// m, bit 28 sign; value m x 2^(e - 23). Exponents above 23 follow the same rule (at most
// 2^31 in magnitude, so never an overflow).
float Value29(uint32_t field) {
  const int e = int(field & 31);
  const float m = float((field >> 5) & 0x7FFFFF);
  const float v = std::ldexp(m, e - 23);
  return (field >> 28) & 1 ? -v : v;
}

// Nearest integer with ties to even, saturated to 16 bits (NaN cannot arise from the
// syntax; it would give -32768).
inline int16_t ToPcm(float x) {
  if (x >= 32767.0f) return 32767;
  if (x > -32768.0f) return int16_t(std::lrint(x));
  return -32768;
}

uint32_t Log2(uint32_t v) {
  uint32_t s = 0;
  while ((1u << (s + 1)) <= v) ++s;
  return s;
}

// Coefficients of one transform into c[0 .. n-1].
void ReadCoefficients(const AudioDecoder* d, BitReader& br, float* c) {
  const uint32_t n = d->transform_length;
  c[0] = Value29(br.Read(29));
  c[1] = Value29(br.Read(29));
  float q[25];
  for (uint32_t k = 0; k < d->band_count; ++k) q[k] = AudioQuantizerStep(br.Read(8));

  const uint32_t* bands = d->bands;
  float step = q[0];
  uint32_t b = 0;
  uint32_t i = 2;
  while (i < n) {
    uint32_t end = i + 8 * (br.Read(1) ? kRunGroups[br.Read(4)] : 1);
    if (end > n) end = n;
    const int w = int(br.Read(4));
    if (w == 0) {
      std::fill(c + i, c + end, 0.0f);
      i = end;
      if (2 * bands[b] < end) {
        while (2 * bands[b] < end) ++b;  // stops at the last edge, which is n
        step = q[b - 1];
      }
    } else {
      for (; i < end; ++i) {
        if (i == 2 * bands[b]) step = q[b++];
        const uint32_t v = br.Read(w);
        if (v == 0) {
          c[i] = 0.0f;
        } else {
          const float x = float(v) * step;
          c[i] = br.Read(1) ? -x : x;
        }
      }
    }
  }
}

}  // namespace

float AudioQuantizerStep(uint32_t v) {
  static const auto table = [] {
    struct Steps {
      float s[256];
    } t;
    // The exponent i x 0.0664f is exact in double (a 24-bit mantissa times 8 bits); only the
    // power is rounded to single precision.
    for (uint32_t i = 0; i < 256; ++i) t.s[i] = float(std::pow(10.0, double(i) * double(0.0664f)));
    return t;
  }();
  return table.s[v & 255];
}

uint32_t AudioBandCount(uint32_t effective_rate) {
  const uint32_t half = (effective_rate + 1) / 2;
  uint32_t count = 0;
  while (count < 25 && kCriticalHz[count] < half) ++count;
  return count;
}

void AudioBandEdges(uint32_t effective_rate, uint32_t n, uint32_t* edges) {
  const uint32_t half = (effective_rate + 1) / 2;
  const uint32_t count = AudioBandCount(effective_rate);
  for (uint32_t j = 0; j < count; ++j) {
    const uint32_t e = uint32_t(uint64_t(kCriticalHz[j]) * (n / 2) / half);
    edges[j] = e ? e : 1;
  }
  edges[count] = n / 2;
}

AudioDecoder* AudioDecoderOpen(uint32_t sample_rate, uint32_t channels, bool use_dct) {
  if (sample_rate == 0 || sample_rate > 0xFFFF || (channels != 1 && channels != 2)) return nullptr;
  if (!SharedScratch()) return nullptr;

  const uint32_t base = AudioBaseLength(sample_rate);
  const uint32_t n = use_dct ? base : base * channels;
  const uint32_t rate = use_dct ? sample_rate : sample_rate * channels;
  const uint32_t band_count = AudioBandCount(rate);
  const uint32_t block_bytes = 2 * base * channels;

  uint32_t* bands;
  int32_t* work;
  float* table;
  int16_t* tail;
  int16_t* output;
  ArenaAddT(&bands, (band_count + 1) * 4);
  ArenaAddT(&work, TransformWorkInts(n) * 4);
  ArenaAddT(&table, (use_dct ? CosineTableFloats(n) : RealDftTableFloats(n)) * 4);
  ArenaAddT(&tail, block_bytes / 2);
  ArenaAddT(&output, block_bytes);
  auto* d = static_cast<AudioDecoder*>(ArenaAlloc(sizeof(AudioDecoder)));
  if (!d) return nullptr;

  d->transform_length = n;
  d->scale = float(2.0 / std::sqrt(double(n)));
  d->block_bytes = block_bytes;
  d->overlap_bytes = block_bytes / 16;
  d->transforms = use_dct ? channels : 1;
  d->output = output;
  d->first_block = 1;
  d->band_count = band_count;
  d->bands = bands;
  d->work = work;
  d->table = table;
  d->tail = tail;
  d->use_dct = use_dct ? 1 : 0;
  AudioBandEdges(rate, n, bands);
  std::memset(work, 0, TransformWorkInts(n) * 4);  // tables not filled yet
  return d;
}

const int16_t* AudioDecodeBlock(AudioDecoder* d, const uint8_t* data, uint32_t size,
                                uint32_t* pcm_bytes, uint32_t* next) {
  float* c = g_scratch.load(std::memory_order_acquire);
  const uint32_t n = d->transform_length;
  const uint32_t transforms = d->transforms;
  BitReader br(data, size);
  if (d->use_dct) br.Read(2);

  int16_t* out = d->output;
  for (uint32_t t = 0; t < transforms; ++t) {
    ReadCoefficients(d, br, c);
    if (d->use_dct)
      CosineTransform(n, 1, c, d->work, d->table);
    else
      RealDFT(n, -1, c, d->work, d->table);
    const float scale = d->scale;
    for (uint32_t k = 0; k < n; ++k) out[k * transforms + t] = ToPcm(c[k] * scale);
  }

  // Blend the first L samples from the previous block's tail into this block.
  const uint32_t samples = d->block_bytes / 2;
  const uint32_t overlap = d->overlap_bytes / 2;
  if (!d->first_block) {
    const uint32_t shift = Log2(overlap);
    for (uint32_t i = 0; i < overlap; ++i)
      out[i] = int16_t((int32_t(d->tail[i]) * int32_t(overlap - i) + int32_t(out[i]) * int32_t(i)) >> shift);
  }
  d->first_block = 0;
  std::memcpy(d->tail, out + samples - overlap, overlap * 2);

  *pcm_bytes = d->block_bytes - d->overlap_bytes;
  *next = br.WordsLoaded() * 4;
  return out;
}

void AudioDecoderClose(AudioDecoder* d) { kepfree(d); }

uint32_t AudioDecodePacket(AudioDecoder* d, const uint8_t* coded, uint32_t coded_size,
                           uint32_t decoded_bytes, AudioPcmSink sink, void* context) {
  const uint32_t wanted = decoded_bytes & ~1u;
  uint32_t delivered = 0;
  uint64_t pos = 0;
  while (delivered < wanted && pos < coded_size) {
    uint32_t bytes, next;
    const int16_t* pcm = AudioDecodeBlock(d, coded + pos, uint32_t(coded_size - pos), &bytes, &next);
    const uint32_t take = std::min(bytes, wanted - delivered);
    sink(context, pcm, take);
    delivered += take;
    pos += next;
  }
  return delivered;
}

namespace {
struct FlatSink {
  uint8_t* dest;
  uint32_t written;
};
void WriteFlat(void* context, const int16_t* pcm, uint32_t bytes) {
  auto* s = static_cast<FlatSink*>(context);
  std::memcpy(s->dest + s->written, pcm, bytes);
  s->written += bytes;
}
}  // namespace

uint32_t AudioDecodePacketTo(AudioDecoder* d, const uint8_t* coded, uint32_t coded_size,
                             uint32_t decoded_bytes, int16_t* destination, uint32_t capacity) {
  FlatSink sink{reinterpret_cast<uint8_t*>(destination), 0};
  return AudioDecodePacket(d, coded, coded_size, std::min(decoded_bytes, capacity), WriteFlat, &sink);
}

bool FindAudioPacket(const uint8_t* frame, uint32_t frame_size, uint32_t track,
                     const uint8_t** coded, uint32_t* coded_size, uint32_t* decoded_bytes) {
  *coded = nullptr;
  *coded_size = 0;
  *decoded_bytes = 0;
  uint64_t off = 0;
  for (uint32_t t = 0;; ++t) {
    if (off + 4 > frame_size) return false;
    const uint32_t packet_size = ReadLE32(frame + off);
    if (packet_size > frame_size - off - 4) return false;
    if (t == track) {
      if (packet_size == 0) return true;
      if (packet_size < 4) return false;  // too short to hold decoded_bytes
      *decoded_bytes = ReadLE32(frame + off + 4);
      *coded = frame + off + 8;
      *coded_size = packet_size - 4;
      return true;
    }
    off += 4 + uint64_t(packet_size);
  }
}

}  // namespace vell
