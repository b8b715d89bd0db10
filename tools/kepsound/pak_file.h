// Sound packet files (.pak) as kepsound writes them: a 32-byte header that says how to
// decode the packets, then the packets of the compressed sound file one after another.
//
//   0  "KSPK"
//   4  u32 header size (32)
//   8  u32 packet kind (CSFILE_PACKET_DPCM, _STORED or _TRANSFORM)
//   12 u32 sample rate
//   16 u16 bits per sample, u16 channels
//   20 u32 the most PCM bytes any packet holds
//   24 u64 PCM bytes of all packets (stored packets may carry up to 3 padding bytes more)
//
// All values little-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kepsound {

constexpr uint32_t kPakHeaderSize = 32;
// Largest packet PCM a reader accepts (a larger claim is taken as damage).
constexpr uint32_t kPakMaxPacketPcm = 64u << 20;

struct PakHeader {
  uint32_t kind = 0;
  uint32_t rate = 0, bits = 0, channels = 0;
  uint32_t largest_packet = 0;
  uint64_t total_pcm = 0;
};

void WritePakHeader(uint8_t out[kPakHeaderSize], const PakHeader& h);
// False (with the reason) for a header that is not a packet file's or cannot be decoded.
bool ReadPakHeader(const uint8_t* in, size_t size, PakHeader* h, std::string* error);

// Receives decoded PCM in order; false stops the decoding (a write error).
using PcmSink = bool (*)(void* context, const uint8_t* pcm, size_t bytes);

// Decodes a whole packet file from `in` (at its start): the header, then every packet,
// handing the PCM to the sink (trimmed to the header's total). False with the reason on
// damage, a truncated file or a sink failure. *header receives the header when it was read.
bool DecodePak(FILE* in, PakHeader* header, PcmSink sink, void* context, std::string* error);

}  // namespace kepsound
