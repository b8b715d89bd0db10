// Audio decoder: turns the coded blocks of one audio track back into 16-bit PCM.
//
// An audio packet inside a frame packet is
//   u32 packet_size    bytes after this field; 0 = no audio for this track in this frame
//   u32 decoded_bytes  (only when packet_size != 0) PCM bytes the packet decodes to
//   packet_size - 4 bytes of coded blocks
// A decoder decodes the coded blocks one at a time. Each block gives block_bytes -
// overlap_bytes bytes of PCM (16-bit signed, channels interleaved); of a packet's last
// block only the bytes still needed for decoded_bytes are used.
//
// Samples per channel per block: 480 at rates below 22050 Hz, 960 from 22050 Hz to below
// 44100 Hz, 1920 from 44100 Hz.
//
// Threading: all decoders share one process-wide coefficient scratch, so decode on one
// thread at a time (the decoder handle decodes on its main thread only).
#pragma once

#include <cstdint>

namespace vell {

// One arena block: the record leads, its buffers follow.
struct AudioDecoder {
  uint32_t transform_length;  // n: base length (DCT kind) or base length x channels (DFT kind)
  float scale;                // 2 / sqrt(n)
  uint32_t block_bytes;       // 2 x base length x channels: PCM bytes of one decoded block
  uint32_t overlap_bytes;     // block_bytes / 16: held back and blended into the next block
  uint32_t transforms;        // channels for the DCT kind, 1 for the DFT kind
  int16_t* output;            // block_bytes of PCM for the block just decoded
  uint32_t first_block;       // 1 until the first block has been decoded
  uint32_t band_count;        // quantizer bands (at most 25)
  uint32_t* bands;            // band_count + 1 edges in coefficient pairs
  int32_t* work;              // transform work area
  float* table;               // transform table
  int16_t* tail;              // the previous block's last overlap_bytes of PCM
  uint32_t use_dct;           // 1 = DCT kind, 0 = real-DFT kind
};

// Creates a decoder for a track of this sample rate (Hz, 1 to 65535), channel count (1 or 2)
// and transform kind. Returns null for other arguments or when memory runs out.
AudioDecoder* AudioDecoderOpen(uint32_t sample_rate, uint32_t channels, bool use_dct);

// Decodes the block at data, reading no byte at or after data + size (missing bytes read as
// zero bits, so damaged or truncated data gives wrong samples, never a bad read).
// Returns the decoder's output buffer; *pcm_bytes receives the bytes ready at its start
// (block_bytes - overlap_bytes) and *next the offset of the next block from data (a multiple
// of 4; it may exceed size when the block ran past the end of the data).
const int16_t* AudioDecodeBlock(AudioDecoder* decoder, const uint8_t* data, uint32_t size,
                                uint32_t* pcm_bytes, uint32_t* next);

// Frees a decoder; null is ignored.
void AudioDecoderClose(AudioDecoder* decoder);

// Receives each piece of PCM that AudioDecodePacket produces, in order.
using AudioPcmSink = void (*)(void* context, const int16_t* pcm, uint32_t bytes);

// Decodes blocks from a packet's coded data (the bytes after decoded_bytes) until
// decoded_bytes bytes of PCM have been handed to the sink, taking only the bytes still needed
// from the last block. A damaged packet whose data runs out first ends early: no block is
// started at or beyond the end of the data. Returns the PCM bytes delivered (even, at most
// decoded_bytes).
uint32_t AudioDecodePacket(AudioDecoder* decoder, const uint8_t* coded, uint32_t coded_size,
                           uint32_t decoded_bytes, AudioPcmSink sink, void* context);

// Same, into a flat buffer of `capacity` bytes: decodes at most min(decoded_bytes, capacity)
// bytes (rounded down to whole 16-bit samples). Returns the bytes written.
uint32_t AudioDecodePacketTo(AudioDecoder* decoder, const uint8_t* coded, uint32_t coded_size,
                             uint32_t decoded_bytes, int16_t* destination, uint32_t capacity);

// Locates track `track` (0-based) in a frame packet's leading audio packets, walking the
// packet_size fields of the tracks before it without reading outside [frame, frame + size).
// On success returns true with the coded data, its length and decoded_bytes (an empty packet
// gives a null coded pointer and zeros). Returns false when the frame is too short to hold
// the walk (a damaged frame).
bool FindAudioPacket(const uint8_t* frame, uint32_t frame_size, uint32_t track,
                     const uint8_t** coded, uint32_t* coded_size, uint32_t* decoded_bytes);

// Quantizer step of band index v (0 to 255): 10^(v x 0.0664) kept in single precision; the
// encoder quantizes with the same steps.
float AudioQuantizerStep(uint32_t v);

// Base transform length of a sample rate: 512 below 22050 Hz, 1024 below 44100 Hz, else 2048.
inline uint32_t AudioBaseLength(uint32_t sample_rate) {
  return sample_rate < 22050 ? 512 : sample_rate < 44100 ? 1024 : 2048;
}

// Number of leading critical frequencies below half of the effective rate (at most 25),
// and the band edges in coefficient pairs for a transform of n points; edges needs
// AudioBandCount + 1 entries. The encoder and decoder both use these.
uint32_t AudioBandCount(uint32_t effective_rate);
void AudioBandEdges(uint32_t effective_rate, uint32_t n, uint32_t* edges);

}  // namespace vell
