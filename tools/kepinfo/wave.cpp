// kepinfo for WAV files, through the media library's sound reader: the format it reads,
// the length, and the sound as it delivers it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kepsound.h"
#include "tools/common/tool_output.h"
#include "tools/kepinfo/kepinfo.h"

namespace kepinfo {
namespace {

// Message callback for the sound reader: only kinds 2 and 4 reach stderr, kind 4 with a "warning:
// " prefix. Every other kind is dropped, and 0 is returned in every case.
int32_t PrintError(const char* text, int32_t kind) {
  if (kind == 2 || kind == 4) std::fprintf(stderr, "kepinfo: %s%s\n", kind == 4 ? "warning: " : "", text);
  return 0;
}

// A file counts as a wave only when its first 12 bytes can be read and hold "RIFF" at offset 0 and
// "WAVE" at offset 8. A file that cannot be opened or is shorter is simply not this kind.
bool ProbeWave(const std::string& path) {
  uint8_t head[12] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == sizeof head && !std::memcmp(head, "RIFF", 4) && !std::memcmp(head + 8, "WAVE", 4);
}

SFILE* Open(const std::string& path) {
  return SFileOpen(path.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, PrintError);
}

int InfoWave(const std::string& path) {
  SFILE* s = Open(path);
  if (!s) return 1;
  // Seconds are bytes over bytes per second, e.g. 176400 bytes at 44100 Hz with
  // source_sample_bytes of 4 give 1.000 s.
  const double seconds = double(s->total_bytes) / (double(s->source_rate) * s->source_sample_bytes);
  std::printf("%s: %s\n", path.c_str(), s->type_name);
  std::printf("  sound: %u Hz, %u-bit, %u channel(s), %.3f s (%llu bytes)\n", s->source_rate, s->source_bits,
              s->source_channels, seconds, (unsigned long long)s->total_bytes);
  if (s->bits != s->source_bits) std::printf("  delivered as %u-bit samples\n", s->bits);
  SFileClose(s);
  return 0;
}

int SoundWave(const std::string& path, const std::string& wav_path) {
  SFILE* s = Open(path);
  if (!s) return 1;
  vtools::WavWriter wav;
  // The WAV takes the delivered rate, channels and bits rather than the source's, since the bytes
  // copied into it are those SFileGet hands back. A failed Open skips the copy loop.
  bool ok = wav.Open(wav_path, s->rate, s->channels, s->bits);
  std::vector<uint8_t> buf(65536);
  while (ok) {
    const uint32_t n = SFileGet(s, buf.data(), uint32_t(buf.size()));
    // A zero count from SFileGet ends the copy.
    if (n == 0) break;
    ok = wav.Write(buf.data(), n);
  }
  SFileClose(s);
  // The reader is closed before either failure is reported; a failed write and a failed Close both
  // print the writer's error and give status 1.
  if (!ok || !wav.Close()) {
    std::fprintf(stderr, "kepinfo: %s\n", wav.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kepinfo

KEPINFO_KIND(wave, "Wave", 30, kepinfo::ProbeWave, kepinfo::InfoWave, nullptr, kepinfo::SoundWave);
