// Fuzzes the sound reader's lists: the input is a list file in which the bytes 1 to 15
// stand for tokens (names of small WAVs made at start-up, numbered names, the list's own
// name, switches), so that mutations reach real entries quickly. The list is opened with a
// format and range from the first byte and read up to a limit. Lists that name themselves,
// missing files, huge repeat counts and odd numbering must end in an error or a bounded read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kepsound.h"
#include "tools/common/tool_output.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::vector<uint8_t> Wav(uint32_t rate, uint32_t bits, uint32_t channels, uint32_t frames) {
  const uint32_t data = frames * bits / 8 * channels;
  std::vector<uint8_t> w(44 + data);
  vtools::WavHeader(w.data(), rate, channels, bits, data);
  for (uint32_t i = 0; i < data; ++i) w[44 + i] = uint8_t(i * 37 + 11);
  return w;
}

struct Fixture {
  std::string dir, list, inner;
  Fixture() {
    char tmpl[] = "/tmp/sfile_list_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    WriteFile(dir + "/a.wav", Wav(8000, 8, 1, 400));
    WriteFile(dir + "/b.wav", Wav(22050, 16, 2, 300));
    WriteFile(dir + "/t1.wav", Wav(11025, 16, 1, 50));
    WriteFile(dir + "/t2.wav", Wav(11025, 8, 2, 70));
    WriteFile(dir + "/t3.wav", Wav(44100, 16, 2, 20));
    const std::string inner_text = "a.wav\nt?.wav*2\n";
    WriteFile(dir + "/inner.lst", std::vector<uint8_t>(inner_text.begin(), inner_text.end()));
    list = dir + "/f.lst";
  }
  ~Fixture() {
    for (const char* f : {"a.wav", "b.wav", "t1.wav", "t2.wav", "t3.wav", "inner.lst", "f.lst"})
      unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
  }
};

const char* const kTokens[16] = {
    "",        "a.wav",    "b.wav",  "t?.wav",  "*2",        "-3",        "f.lst",     "inner.lst",
    " /S",     " /E",      " /L",    "\n",      "missing.wav", "t??.wav",   "#",         " -S-",
};

const uint32_t kRates[] = {0, 8000, 11025, 22050, 44100, 48000, 1, 3};
const int32_t kRanges[] = {0, 5, 60, -1, -2, 1000000, 0, 20};
constexpr uint64_t kMaxDelivered = 1 << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size < 2 || size > 4096) return 0;
  const uint8_t a = data[0], b = data[1];
  std::string text;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] > 0 && data[i] < 16)
      text += kTokens[data[i]];
    else
      text += char(data[i]);
  }
  WriteFile(fx.list, std::vector<uint8_t>(text.begin(), text.end()));

  const uint32_t rate = kRates[a & 7];
  const uint32_t bits = (a >> 3) & 1 ? 8 : (a >> 4) & 1 ? 16 : 0;
  const uint32_t channels = (a >> 5) & 3;
  SFILE* s = SFileOpen(fx.list.c_str(), rate, bits, channels, kRanges[b & 7], kRanges[(b >> 3) & 7], 0, 0, 0, 0,
                       nullptr);
  if (!s) return 0;
  Check(s->sample_bytes == s->bits / 8 * s->channels && s->sample_bytes > 0, "delivered format");
  std::vector<uint8_t> buf(64 + (b >> 6) * 64);
  uint64_t total = 0;
  // Bounded by bytes and by calls: at a very low output rate a long list of repeated entries
  // gives a few bytes per entry, and reading all of it is legitimately long.
  for (int calls = 0; total < kMaxDelivered && calls < 32; ++calls) {
    const uint32_t n = SFileGet(s, buf.data(), uint32_t(buf.size()));
    Check(n % s->sample_bytes == 0 && n <= buf.size(), "whole sample frames within the request");
    if (n == 0) break;
    total += n;
  }
  Check(total <= s->total_bytes, "no more than the list's total");
  SFileClose(s);
  return 0;
}
