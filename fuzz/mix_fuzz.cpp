// Fuzzes VellMix on damaged input files: the input is written to a file and mixed with one
// track re-encoded, one removed and one added (ids taken from the input's own track table
// when it has one), with a delay and a frame rate from the input's last bytes. The mix must
// fail cleanly or write a file that holds together: header and size agree, the index runs
// forward through the file from the first packet on, and each packet holds its audio parts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/container.h"
#include "vellmake.h"

namespace {

struct Source {
  uint32_t left;
  uint32_t phase;
};

uint32_t Pcm(VELLMAKE*, void* user, void* dest, uint32_t bytes) {
  Source* s = static_cast<Source*>(user);
  uint32_t n = (bytes < s->left ? bytes : s->left) & ~1u;
  int16_t* out = static_cast<int16_t*>(dest);
  for (uint32_t i = 0; i < n / 2; ++i) out[i] = int16_t((s->phase++ * 2654435761u) >> 18);
  s->left -= n;
  return n;
}

// The layout a written file must have.
bool HoldsTogether(const std::vector<uint8_t>& f) {
  using namespace vell;
  if (f.size() < kHeaderSize) return false;
  const VellHeader h = ParseHeader(f.data());
  if (!IsVellSignature(h.signature) || uint64_t(h.body_size) + 8 != f.size() || h.frame_count == 0 ||
      h.frame_count > h.index_capacity)
    return false;
  const uint64_t first = FirstFrameOffset(h.track_count, h.index_capacity);
  if (first > f.size()) return false;
  auto entry = [&](uint32_t k) { return ReadLE32(&f[FrameIndexOffset(h.track_count) + 4ull * k]); };
  if (EntryOffset(entry(0)) != first || EntryOffset(entry(h.frame_count)) != f.size()) return false;
  for (uint32_t k = 0; k < h.frame_count; ++k) {
    const uint64_t start = EntryOffset(entry(k)), end = EntryOffset(entry(k + 1));
    if (end < start || end > f.size()) return false;
    uint64_t at = start;
    for (uint32_t t = 0; t < h.track_count; ++t) {
      if (end - at < 4 || ReadLE32(&f[at]) > end - at - 4) return false;
      at += 4 + ReadLE32(&f[at]);
    }
  }
  return true;
}

std::string TempPath(const char* what) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/mix_fuzz_" + std::to_string(getpid()) + what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vell;
  static const std::string in = TempPath(".vel"), out = TempPath("_out.vel");
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  uint32_t ids[2] = {1, 2};
  if (size >= kHeaderSize) {
    uint32_t n = ReadLE32(data + 40);
    for (uint32_t t = 0; t < 2 && t < n && TrackIdOffset(n) + 4 * t + 4 <= size; ++t)
      ids[t] = ReadLE32(data + TrackIdOffset(n) + 4 * t);
  }
  uint8_t tail[4] = {};
  for (size_t i = 0; i < 4 && i < size; ++i) tail[i] = data[size - 1 - i];
  int32_t delay = int8_t(tail[0]);
  // Always a new rate of at least 50 frames a second: the sound written follows the video's
  // length, and a damaged header's rate could make that days long.
  uint32_t fps_num = 200 + tail[1], fps_den = 1 + (tail[2] & 3);
  Source a{20000, 0}, b{12000, 7};
  VellMakeTrack tracks[3] = {
      {ids[0], 22050u + (tail[3] & 1) * 22050u, 16, 1u + (tail[3] >> 7), tail[3] & 0x40 ? 105u : 5u, &a, Pcm},
      {ids[1], 1, 16, 1, 0, nullptr, nullptr},
      {0xFEEDu, 8000, 8, 1, 0, &b, Pcm},
  };
  uint64_t written = VellMix(in.c_str(), out.c_str(), 0, fps_num, fps_den, delay, 3, tracks, nullptr);
  if (written) {
    FILE* o = std::fopen(out.c_str(), "rb");
    if (!o) __builtin_trap();
    std::vector<uint8_t> file(written);
    bool whole = std::fread(file.data(), 1, file.size(), o) == file.size() && std::fgetc(o) == EOF;
    std::fclose(o);
    if (!whole || !HoldsTogether(file)) __builtin_trap();
  }
  std::remove(out.c_str());
  return 0;
}
