// Fuzz target: arbitrary bytes as the coded data of an audio packet. The first two bytes
// choose the track geometry and how many PCM bytes the packet claims; the decoder must
// stay inside the data and the destination whatever the bytes say.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_decoder.h"

namespace {

constexpr uint32_t kRates[8] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 65535};

void Sink(void* context, const int16_t* pcm, uint32_t bytes) {
  // Touch every delivered sample so that a bad pointer or length shows.
  auto* sum = static_cast<uint32_t*>(context);
  for (uint32_t i = 0; i < bytes / 2; ++i) *sum += uint16_t(pcm[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint32_t rate = kRates[mode & 7];
  const uint32_t channels = (mode & 8) ? 2 : 1;
  const bool dct = mode & 16;
  vell::AudioDecoder* d = vell::AudioDecoderOpen(rate, channels, dct);
  if (!d) return 0;
  const uint8_t* coded = data + 2;
  const uint32_t coded_size = uint32_t(size - 2);

  // decoded_bytes: anything from nothing to far more than the data can give.
  const uint32_t claims[4] = {0, d->block_bytes, 7 * d->block_bytes / 3, 0xFFFFFFFFu};
  uint32_t sum = 0;
  vell::AudioDecodePacket(d, coded, coded_size, claims[data[1] & 3], Sink, &sum);

  // Into a fixed destination smaller than the claim.
  std::vector<int16_t> out(d->block_bytes);
  vell::AudioDecodePacketTo(d, coded, coded_size, 0xFFFFFFFFu, out.data(), uint32_t(out.size() * 2));
  vell::AudioDecoderClose(d);
  return int(sum & 0);
}
