// Compressed sound packets back to PCM (the layouts are described in csfile.cpp). Every
// field of a packet is checked against the packet's size and the caller's buffer: a damaged
// packet is refused with a reason, never read or written outside its bounds.
#include <cstdio>
#include <cstring>

#include "audio/audio_decoder.h"
#include "decoder/bitstream.h"
#include "kepmem.h"
#include "kepsound.h"
#include "mediautil/huffman/huff_decode.h"
#include "mediautil/sound/dpcm.h"

namespace vell {
namespace {

// The public record comes first, so the CSDECODER pointer that CSDecodeOpen hands out can be cast
// back to the whole record; huff[2*c] holds channel c's low-byte tree and huff[2*c+1] its
// high-byte tree.
struct DecoderRecord {
  CSDECODER pub;
  AudioDecoder* audio;    // transform packets
  HuffDecoder* huff[4];   // DPCM: first channel low, high byte; second channel low, high byte
};

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Puts the reason in the decoder's error text and returns the -1 that every refusal gives, so a
// check can end with return Refuse(...).
int64_t Refuse(CSDECODER* d, const char* why) {
  std::snprintf(d->error, sizeof d->error, "%s", why);
  return -1;
}

// Writes one sample little-endian: two bytes for 16-bit output, otherwise only the low byte of v.
void Store(uint8_t* out, int32_t v, bool wide) {
  if (wide) {
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
  } else {
    out[0] = uint8_t(v);
  }
}

// Expects the 8-byte header (size word, PCM byte count) to have been checked by CSDecodePacket,
// and count to be whole sample frames that fit pcm.
int64_t DecodeDpcm(DecoderRecord* r, const uint8_t* packet, uint32_t size, uint8_t* pcm, uint32_t count) {
  CSDECODER& d = r->pub;
  const bool wide = d.bits == 16, stereo = d.channels == 2;
  BitReader br(packet + 8, size - 8);
  if (br.Read(kDpcmFormatBits) != DpcmFormat(stereo, wide)) return Refuse(&d, "The packet's sound format differs.");
  // Reads one tree per channel and byte. Mono skips k 2 and 3, and 8-bit sound skips the high-byte
  // trees, so mono 8-bit reads one tree and stereo 16-bit reads four.
  for (int k = 0; k < 4; ++k) {
    if ((k >> 1) >= int(d.channels) || ((k & 1) && !wide)) continue;
    if (!HuffReadTree(r->huff[k], br)) return Refuse(&d, "The packet's code tree is damaged.");
  }
  const uint32_t frames = count / d.sample_bytes;
  // A packet without sound holds only its trees (and the caller may pass no buffer for it).
  if (frames == 0) return br.Overrun() ? Refuse(&d, "The packet ends inside its codes.") : count;
  // The first frame is stored as-is, last channel first; a 16-bit value arrives high byte first,
  // which is the reverse of the output order.
  int32_t p[2] = {0, 0};
  for (uint32_t c = d.channels; c-- > 0;) {
    if (wide) {
      const uint32_t high = br.Read(8);
      p[c] = int16_t(uint16_t(high << 8 | br.Read(8)));
    } else {
      p[c] = int32_t(br.Read(8));
    }
    Store(pcm + c * (wide ? 2 : 1), p[c], wide);
  }
  uint8_t* out = pcm + d.sample_bytes;
  // Each later sample adds a decoded delta to its channel's previous value: the low code, plus the
  // high code shifted by 8 when the sound is 16-bit.
  for (uint32_t f = 1; f < frames; ++f) {
    for (uint32_t c = 0; c < d.channels; ++c) {
      uint32_t low, high = 0;
      if (!HuffDecode(r->huff[2 * c], br, &low) || (wide && !HuffDecode(r->huff[2 * c + 1], br, &high)))
        return Refuse(&d, "The packet holds more samples than codes.");
      p[c] = DpcmStep(p[c], low | high << 8, wide);
      Store(out, p[c], wide);
      out += wide ? 2 : 1;
    }
    if (br.Overrun()) return Refuse(&d, "The packet ends inside its codes.");
  }
  // Checked again after the loop, so a one-frame packet, whose loop never runs, still fails when
  // its first-frame bytes run past the packet.
  if (br.Overrun()) return Refuse(&d, "The packet ends inside its codes.");
  return count;
}

}  // namespace
}  // namespace vell

using namespace vell;

extern "C" {

CSDECODER* CSDecodeOpen(uint32_t kind, uint32_t rate, uint32_t bits, uint32_t channels) {
  if (kind > CSFILE_PACKET_TRANSFORM || (bits != 8 && bits != 16) || (channels != 1 && channels != 2) || rate == 0)
    return nullptr;
  // Transform packets are decoded only as 16-bit sound, at rates that fit in 16 bits.
  if (kind == CSFILE_PACKET_TRANSFORM && (bits != 16 || rate > 65535)) return nullptr;
  auto* r = static_cast<DecoderRecord*>(kepmalloc(sizeof(DecoderRecord)));
  if (!r) return nullptr;
  // Zeroing leaves every handle that has not been opened null before a failed open reaches
  // CSDecodeClose.
  std::memset(r, 0, sizeof *r);
  r->pub.kind = kind;
  r->pub.rate = rate;
  r->pub.bits = bits;
  r->pub.channels = channels;
  r->pub.sample_bytes = bits / 8 * channels;
  bool ok = true;
  if (kind == CSFILE_PACKET_TRANSFORM) {
    ok = (r->audio = AudioDecoderOpen(rate, channels, true)) != nullptr;
  } else if (kind == CSFILE_PACKET_DPCM) {
    // The && stops opening trees after the first failure.
    for (HuffDecoder*& h : r->huff) ok = ok && (h = HuffDecoderOpen(true)) != nullptr;
  }
  if (!ok) {
    CSDecodeClose(&r->pub);
    return nullptr;
  }
  return &r->pub;
}

// The first little-endian word must equal size. Stored packets deliver the bytes after that word,
// rounded down to whole frames (size 11 with 4-byte frames: 7 - 3 = 4). Other kinds deliver the
// count in the second word, so they need a size of at least 8.
int64_t CSDecodePacketBytes(const CSDECODER* d, const void* packet, uint32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(packet);
  if (!d || !p || size < 4 || Le32(p) != size) return -1;
  if (d->kind == CSFILE_PACKET_STORED) return (size - 4) - (size - 4) % d->sample_bytes;
  if (size < 8) return -1;
  return Le32(p + 4);
}

int64_t CSDecodePacket(CSDECODER* d, const void* packet, uint32_t size, void* pcm, uint32_t capacity) {
  if (!d) return -1;
  auto* r = reinterpret_cast<DecoderRecord*>(d);
  const uint8_t* p = static_cast<const uint8_t*>(packet);
  // Cleared so the error text only holds a refusal from this call.
  d->error[0] = 0;
  const int64_t count = CSDecodePacketBytes(d, packet, size);
  if (count < 0) return Refuse(d, "The packet's size word is wrong.");
  if (count % d->sample_bytes) return Refuse(d, "The packet's sound is not whole sample frames.");
  // A null buffer is accepted only for a packet that delivers nothing.
  if (count > capacity || (!pcm && count)) return Refuse(d, "The packet holds more sound than the buffer.");
  uint8_t* out = static_cast<uint8_t*>(pcm);
  switch (d->kind) {
    case CSFILE_PACKET_STORED:
      if (count) std::memcpy(out, p + 4, size_t(count));
      return count;
    case CSFILE_PACKET_DPCM:
      return DecodeDpcm(r, p, size, out, uint32_t(count));
    // Transform packets: anything other than exactly count bytes is refused.
    default: {
      // (The PCM is copied bytewise, so the buffer need not be aligned for 16-bit samples.)
      const uint32_t got = AudioDecodePacketTo(r->audio, p + 8, size - 8, uint32_t(count),
                                               reinterpret_cast<int16_t*>(out), uint32_t(count));
      if (got != count) return Refuse(d, "The packet ends inside its blocks.");
      return count;
    }
  }
}

void CSDecodeClose(CSDECODER* d) {
  if (!d) return;
  auto* r = reinterpret_cast<DecoderRecord*>(d);
  AudioDecoderClose(r->audio);
  for (HuffDecoder* h : r->huff) HuffDecoderClose(h);
  kepfree(r);
}

}  // extern "C"
