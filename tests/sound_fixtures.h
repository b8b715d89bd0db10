// Sound fixtures shared by the sound reader, compressed sound and kepsound tests: WAV files
// made by sox and built here byte by byte, a model of the reader's sample conversion, and
// small Vell movies with a sound track made through the encoder library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kepsound.h"

namespace vtest {

using Bytes = std::vector<uint8_t>;

// True when sox can be run (scripts/setup.sh installs it).
bool HaveSox();
// Makes a WAV with sox: `seconds` of `synth` (sox synth arguments, e.g. "sine 440") at the
// given rate, width (8/16/24/32) and channel count; returns its path.
std::string SoxWav(const std::string& dir, const std::string& name, uint32_t rate, uint32_t bits, uint32_t channels,
                   double seconds, const std::string& synth = "sine 300-3000");
// The sample bytes of a sound file as sox reads them (the file's own encoding).
Bytes SoxSamples(const std::string& path);

// A WAV file built here: the chunks in order (id and body), the body of "data" padded to an
// even length. riff_size 0 = computed.
struct Chunk {
  std::string id;
  Bytes body;
  uint32_t size_field = 0xFFFFFFFFu;  // written instead of body.size() when set
};
Bytes FormatChunkBody(uint16_t tag, uint32_t channels, uint32_t rate, uint32_t bits, bool extensible = false);
Bytes BuildWav(const std::vector<Chunk>& chunks, uint32_t riff_size = 0);
// A canonical PCM WAV of the given samples.
Bytes PcmWav(uint32_t rate, uint32_t bits, uint32_t channels, const Bytes& samples);

// Samples of a sine sweep, interleaved, in the given width (8-bit unsigned or 16-bit LE).
Bytes Sweep(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t frames, uint32_t seed = 1);

// Everything a reader delivers, asked for `chunk` bytes at a time.
Bytes ReadAll(SFILE* s, uint32_t chunk = 4096);

// The reader's conversion, written straight from its description: source samples (8-bit
// unsigned or 16-bit signed, interleaved) to the delivered format.
Bytes ModelConvert(const Bytes& source, uint32_t src_rate, uint32_t src_bits, uint32_t src_channels,
                   uint32_t rate, uint32_t bits, uint32_t channels);

// Frequency of the strongest tone in 16-bit samples of one channel (zero crossings).
double ToneFrequency(const Bytes& samples16, uint32_t channels, uint32_t rate);

// A Vell movie of `frames` 32x32 frames at rate_num/rate_den with one sound track of 16-bit
// PCM `pcm` (interleaved) at `rate` Hz, coded with quality `quality` (below 100: DCT).
bool MakeVellMovie(const std::string& path, uint32_t frames, uint32_t rate_num, uint32_t rate_den, uint32_t rate,
                   uint32_t channels, const Bytes& pcm, uint32_t quality = 0);

// A minimal ELF program whose stored command line section holds `command`, followed by
// `payload` at the returned offset (the offset the command names).
Bytes ProgramWithMovie(const Bytes& movie, uint64_t* offset);

// Counts for 32 symbols whose Huffman tree needs a 31-bit code, with the smallest total
// (3,524,578): 1, then the Fibonacci numbers 1, 1, 2, 3, 5, ...
std::vector<uint32_t> DeepTreeCounts();

// Collects the messages a reader sends.
struct Messages {
  static std::vector<std::pair<std::string, int>>& Log();
  static int32_t Callback(const char* text, int32_t kind);
  static bool Has(const std::string& text, int kind);
};

}  // namespace vtest
