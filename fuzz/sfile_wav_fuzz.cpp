// Fuzzes the sound reader's WAV (and raw PCM) source and its conversion: the input's first
// bytes choose the requested format, range and read size, the rest is the file. A file that
// is not a WAV goes on to the other kinds (Vell, program, AVI, QuickTime), so AVI and
// QuickTime seeds reach those sources through the same reader. Besides
// memory safety it checks that a reader never delivers more than the conversion of its range
// allows, and that a reset reads the same sound again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kepsound.h"
#include "mediautil/sound/sfile_reader.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// The file goes to a memory file reached through a name with the .wav extension.
struct Target {
  int fd = -1;
  char path[64] = {};
  Target() {
    fd = memfd_create("sfile_wav_fuzz", MFD_CLOEXEC);
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    std::snprintf(path, sizeof path, "/tmp/sfile_wav_fuzz_%d.wav", int(getpid()));
    unlink(path);
    if (symlink(proc, path) != 0) std::abort();
  }
  ~Target() { unlink(path); }
  void Write(const uint8_t* data, size_t size) {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
  }
};

const uint32_t kRates[] = {0, 8000, 11025, 22050, 44100, 48000, 7, 96000};
const int32_t kRanges[] = {0, 0, 1, 10, 250, -1, -2, -30};
const uint32_t kReads[] = {1, 3, 4, 100, 4096, 65536};
constexpr uint64_t kMaxDelivered = 1 << 18;

uint64_t ReadSome(SFILE* s, uint32_t chunk, std::vector<uint8_t>* keep) {
  std::vector<uint8_t> buf(chunk);
  uint64_t total = 0;
  while (total < kMaxDelivered) {
    const uint32_t n = SFileGet(s, buf.data(), chunk);
    Check(n <= chunk && n % s->sample_bytes == 0, "whole sample frames within the request");
    if (n == 0) break;
    if (keep) keep->insert(keep->end(), buf.begin(), buf.begin() + n);
    total += n;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  if (size < 4) return 0;
  const uint8_t a = data[0], b = data[1], c = data[2], d = data[3];
  const uint32_t rate = kRates[a & 7];
  const uint32_t bits = (a >> 3) & 1 ? 8 : (a >> 4) & 1 ? 16 : 0;
  const uint32_t channels = (a >> 5) & 3;
  const int32_t start = kRanges[b & 7], end = kRanges[(b >> 3) & 7];
  const uint32_t chunk = kReads[c % 6];
  // Raw PCM now and then: a format word from the next byte, an offset from the last.
  const uint32_t raw = (c >> 4) == 15 ? uint32_t(d) * 8 * 100 + (d & 7) : 0;
  target.Write(data + 4, size - 4);

  SFILE* s = SFileOpen(target.path, rate, bits, channels, start, end, 0, raw, d >> 2, 0, nullptr);
  if (!s) return 0;
  Check(s->sample_bytes == s->bits / 8 * s->channels && s->sample_bytes > 0, "delivered format");
  // WAV and raw data lie inside the file (movies may add silence or end early).
  const bool file_data = s->kind == SFILE_KIND_WAVE;
  if (file_data) Check(s->total_bytes <= size, "the range lies inside the file");
  std::vector<uint8_t> first, second;
  uint8_t small[4];
  Check(SFileGet(s, small, s->sample_bytes - 1) == 0, "less than a sample frame delivers nothing");
  const uint64_t got = ReadSome(s, chunk < s->sample_bytes ? s->sample_bytes : chunk, &first);
  const uint64_t frames = s->total_bytes / s->source_sample_bytes;
  const uint64_t most = vell::ConvertedFrames(frames, s->source_rate, s->rate) * s->sample_bytes;
  Check(got <= most, "no more than the converted range");
  if (file_data && got < kMaxDelivered) Check(got == most, "all of the converted range of an intact file");
  SFileReset(s);
  ReadSome(s, 4096, &second);
  const size_t common = first.size() < second.size() ? first.size() : second.size();
  Check(common == 0 || std::memcmp(first.data(), second.data(), common) == 0, "a reset reads the same sound");
  SFileClose(s);
  return 0;
}
