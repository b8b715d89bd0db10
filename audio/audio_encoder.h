// Audio encoder: codes 16-bit PCM of one track into the blocks that AudioDecoder decodes.
//
// A transform coder with a psychoacoustic model. Each call codes one frame: frame_bytes of
// PCM (base length x channels x 2 bytes; base length 512 below 22050 Hz, 1024 below
// 44100 Hz, 2048 from 44100 Hz). Consecutive frames overlap by one sixteenth, so after the
// first frame each call takes fifteen sixteenths of a frame of new PCM.
//
// Typical use for one audio packet of a frame (what the file writer does):
//
//   AudioEncoder* enc = AudioEncoderCreate(rate, channels, quality < 100);
//   ...
//   uint32_t wanted;
//   uint8_t* in = AudioEncoderInput(enc, &wanted);
//   uint32_t got = FillPcm(in, wanted);           // may be short at the end of the source
//   uint32_t coded_bytes, consumed;
//   const uint8_t* coded = AudioEncoderEncode(enc, quality % 100, got, &coded_bytes, &consumed);
//   write coded_bytes bytes of coded; the packet's decoded_bytes grows by consumed
//   ...repeat per block...
//   AudioEncoderFree(enc);
//
// The coded blocks of one packet are simply concatenated after the packet's decoded_bytes
// field; the decoder reads them back one after another. decoded_bytes is the sum of the
// `consumed` values of the blocks in the packet. Only the last consumed bytes of the stream
// may be fewer than a full frame step.
//
// Not thread-safe per encoder; separate encoders may run on separate threads.
#pragma once

#include <cstdint>

namespace vell {

struct AudioEncoder;

// Creates an encoder for 16-bit PCM at sample_rate Hz (1 to 65535) with 1 or 2 interleaved
// channels. use_dct = true selects the DCT transform kind (track flag TRACK_DCT; the file
// writer uses it for qualities below 100), false the real-DFT kind (TRACK_DFT), which codes
// the interleaved channels in one transform. Returns null for other arguments or when
// memory runs out. The encoder is one block from kepmalloc.
AudioEncoder* AudioEncoderCreate(uint32_t sample_rate, uint32_t channels, bool use_dct);

// Where the next PCM goes and how many bytes are wanted: the whole frame_bytes for the first
// frame, afterwards frame_bytes - overlap_bytes placed after the overlap kept from the
// previous frame. The pointer stays valid until the next AudioEncoderEncode call.
uint8_t* AudioEncoderInput(AudioEncoder* encoder, uint32_t* wanted_bytes);

// Codes one frame from the input buffer, of which `delivered` bytes (at most the wanted
// count; more are treated as the wanted count) were filled. A short final input is completed
// by repeating its last sample. quality 0 to 99: 0 is the most faithful (values above 99 act
// as 99). Returns the coded block (valid until the next call), its length in *coded_bytes (a
// multiple of 4) and in *consumed the PCM bytes this block accounts for:
// min(frame_bytes - overlap_bytes, bytes handed in so far - bytes accounted so far).
const uint8_t* AudioEncoderEncode(AudioEncoder* encoder, uint32_t quality, uint32_t delivered,
                                  uint32_t* coded_bytes, uint32_t* consumed);

// Frees an encoder; null is ignored.
void AudioEncoderFree(AudioEncoder* encoder);

// Geometry of an encoder: PCM bytes of one frame, and of the overlap kept between frames.
uint32_t AudioEncoderFrameBytes(const AudioEncoder* encoder);
uint32_t AudioEncoderOverlapBytes(const AudioEncoder* encoder);

}  // namespace vell
