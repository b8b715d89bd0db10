// Fuzzes the FLIC reader (any file: every frame decoded twice round, with jumps) and the
// writer (frames made from the input must read back exactly).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kepflic.h"

namespace {

using vfuzz::Check;

void Read(const uint8_t* data, size_t size) {
  const std::string path = vfuzz::ScratchFile(data, size, ".flc");
  KEPFLIC* r = KEPFlicOpen(path.c_str());
  if (!r) return;
  // Keep the frame buffer small enough for the fuzzer's memory limit.
  if (size_t(r->pitch) * size_t(r->rows) <= (size_t(16) << 20)) {
    std::vector<uint8_t> buf(size_t(r->pitch) * size_t(r->rows));
    const uint32_t steps = std::min<uint32_t>(2 * r->frames + 2, 40);
    for (uint32_t i = 0; i < steps; ++i) Check(KEPFlicGetNext(r, buf.data()) != 0, "GetNext");
    Check(KEPFlicGoto(r, 2, buf.data()) != 0, "Goto");
  }
  KEPFlicClose(r);
}

void RoundTrip(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const int w = 2 * (data[0] % 40 + 1), h = data[1] % 40 + 1;
  const bool vga = data[2] & 1;
  const int fw = vga ? 320 : w, fh = vga ? 200 : h;
  data += 3, size -= 3;
  const std::string path = vfuzz::ScratchFile(nullptr, 0, ".flc");
  KEPOFLIC* o = KEPOFlicCreate(path.c_str(), fw, fh, -3333);
  Check(o != nullptr, "create");
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> px(size_t(fw) * fh, 0), pal(768, 0);
  size_t at = 0;
  while (at < size && frames.size() < 6) {
    // Each frame changes a stretch of pixels from the input (wrapping), so deltas vary.
    const size_t start = (size_t(data[at]) * 131) % px.size();
    const size_t n = std::min<size_t>(size - at, px.size() / 3 + 1);
    for (size_t i = 0; i < n; ++i) px[(start + i) % px.size()] = data[at + i];
    const bool with_palette = data[at] & 1;
    if (with_palette) pal[data[at] % 768] ^= 0x5A;
    Check(KEPOFlicPutNext(o, px.data(), with_palette ? pal.data() : nullptr) != 0, "put");
    frames.push_back(px);
    at += n;
  }
  Check(KEPOFlicClose(o) != 0, "close");
  KEPFLIC* r = KEPFlicOpen(path.c_str());
  Check(r != nullptr, "reopen");
  Check(r->frames == frames.size(), "frame count");
  std::vector<uint8_t> buf(size_t(r->pitch) * r->rows);
  for (const auto& f : frames) {
    Check(KEPFlicGetNext(r, buf.data()) != 0, "read back");
    for (int y = 0; y < fh; ++y)
      Check(!std::memcmp(buf.data() + size_t(y) * r->pitch, f.data() + size_t(y) * fw, size_t(fw)), "pixels");
  }
  KEPFlicClose(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  if (data[0] == 0xFF)
    RoundTrip(data + 1, size - 1);
  else
    Read(data, size);
  return 0;
}
