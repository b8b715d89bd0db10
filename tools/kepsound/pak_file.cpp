// Sound packet files: header and decoding.
#include "tools/kepsound/pak_file.h"

#include <cstring>
#include <vector>

#include "kepsound.h"

namespace kepsound {
namespace {

// Reads four bytes little-endian, e.g. 20 00 00 00 gives 32.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Returns false so callers can write return Fail(...) or ok = Fail(...).
bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

}  // namespace

void WritePakHeader(uint8_t out[kPakHeaderSize], const PakHeader& h) {
  std::memcpy(out, "KSPK", 4);
  Put32(out + 4, kPakHeaderSize);
  Put32(out + 8, h.kind);
  Put32(out + 12, h.rate);
  // Bits fill the low 16 bits and channels the high 16, e.g. 16-bit stereo is 0x00020010.
  Put32(out + 16, h.bits | h.channels << 16);
  Put32(out + 20, h.largest_packet);
  // The 64-bit total is split, with the low word at offset 24 and the high word at 28.
  Put32(out + 24, uint32_t(h.total_pcm));
  Put32(out + 28, uint32_t(h.total_pcm >> 32));
}

bool ReadPakHeader(const uint8_t* in, size_t size, PakHeader* h, std::string* error) {
  // Both the magic and a declared header size of exactly 32 are required; a short read fails here
  // too.
  if (size < kPakHeaderSize || std::memcmp(in, "KSPK", 4) || Le32(in + 4) != kPakHeaderSize)
    return Fail(error, "not a sound packet file");
  h->kind = Le32(in + 8);
  h->rate = Le32(in + 12);
  h->bits = Le32(in + 16) & 0xFFFF;
  h->channels = Le32(in + 16) >> 16;
  h->largest_packet = Le32(in + 20);
  h->total_pcm = Le32(in + 24) | uint64_t(Le32(in + 28)) << 32;
  if (h->kind > CSFILE_PACKET_TRANSFORM) return Fail(error, "unknown packet kind " + std::to_string(h->kind));
  if ((h->bits != 8 && h->bits != 16) || (h->channels != 1 && h->channels != 2) || h->rate == 0)
    return Fail(error, "the header's sound format is damaged");
  if (h->largest_packet > kPakMaxPacketPcm) return Fail(error, "the header's packet size is damaged");
  return true;
}

bool DecodePak(FILE* in, PakHeader* header, PcmSink sink, void* context, std::string* error) {
  // The file size is measured from the stream's current position, where the header must be, and
  // the stream is then put back there.
  const long start = std::ftell(in);
  if (start < 0 || std::fseek(in, 0, SEEK_END) != 0) return Fail(error, "the file cannot be read");
  const uint64_t file_size = uint64_t(std::ftell(in) - start);
  std::fseek(in, start, SEEK_SET);
  uint8_t head[kPakHeaderSize];
  const size_t got = std::fread(head, 1, sizeof head, in);
  if (!ReadPakHeader(head, got, header, error)) return false;
  CSDECODER* d = CSDecodeOpen(header->kind, header->rate, header->bits, header->channels);
  if (!d) return Fail(error, "the header's sound format cannot be decoded");
  std::vector<uint8_t> packet, pcm;
  uint64_t left = header->total_pcm;
  // This cannot underflow, because a file shorter than the header has already failed
  // ReadPakHeader.
  uint64_t unread = file_size - kPakHeaderSize;
  bool ok = true;
  // Each packet starts with a little-endian 32-bit size that counts the size word itself. The loop
  // ends once every byte after the header is used.
  for (uint64_t n = 1; ok && unread; ++n) {
    const std::string which = "packet " + std::to_string(n);
    uint8_t size_word[4];
    if (unread < 4 || std::fread(size_word, 1, 4, in) != 4) {
      ok = Fail(error, "the file ends inside " + which);
      break;
    }
    const uint32_t size = Le32(size_word);
    if (size < 4) {
      ok = Fail(error, which + ": the size word is damaged");
      break;
    }
    if (size > unread) {
      // An overrun below 4096 bytes is read as truncation and a larger one as a damaged size word.
      // E.g. with 100 bytes left, a size of 300 ends inside the packet, but 70000 is damage.
      ok = Fail(error, size - unread < 4096 ? "the file ends inside " + which : which + ": the size word is damaged");
      break;
    }
    unread -= size;
    packet.resize(size);
    // The size word is copied back in front so the decoder gets the whole packet.
    std::memcpy(packet.data(), size_word, 4);
    if (std::fread(packet.data() + 4, 1, size - 4, in) != size - 4) {
      ok = Fail(error, "the file ends inside " + which);
      break;
    }
    // The PCM a packet claims is checked against the header's limit before decoding, and the
    // buffer is grown to fit it.
    const int64_t claimed = CSDecodePacketBytes(d, packet.data(), size);
    if (claimed > int64_t(header->largest_packet)) {
      ok = Fail(error, which + ": it holds more sound than the header allows");
      break;
    }
    if (claimed > 0 && pcm.size() < uint64_t(claimed)) pcm.resize(size_t(claimed));
    const int64_t bytes = CSDecodePacket(d, packet.data(), size, pcm.data(), uint32_t(pcm.size()));
    if (bytes < 0) {
      ok = Fail(error, which + ": " + d->error);
      break;
    }
    // Output is trimmed to the header's total. E.g. with 10 bytes left and 12 decoded, only 10 go
    // to the sink, and later packets give none.
    const size_t keep = size_t(uint64_t(bytes) < left ? uint64_t(bytes) : left);
    left -= keep;
    // A failed sink ends the loop after this packet.
    if (keep && !sink(context, pcm.data(), keep)) ok = Fail(error, "the sound could not be written");
  }
  CSDecodeClose(d);
  return ok;
}

}  // namespace kepsound
