// Fuzzes the AVI reader: the input is a file; every stream is opened, its format read, up
// to 16 frames decoded (uncompressed, YUV and Motion-JPEG frames alike) in both output
// depths, and its samples read in pieces, also the size-only form. Whatever the file
// holds, the calls may fail but must not crash, hang or touch memory outside their
// buffers; a frame the getter delivers must be a picture of the size its header states.
// Seeds: the fixtures in fuzz/seeds/avi_read_fuzz (scripts/fuzz.sh passes them on).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "mediautil/containers/avi.h"

namespace {

using vfuzz::Check;

void ReadStream(vell::AVISTREAM* s) {
  using namespace vell;
  AVISTREAMINFO info;
  Check(AVIStreamInfo(s, &info) == 1, "info");
  Check(info.rate && info.scale, "rate and scale");
  int32_t size = 0;
  AVIStreamReadFormat(s, int32_t(info.start), nullptr, &size);
  std::vector<uint8_t> format(size_t(size) + 1);
  AVIStreamReadFormat(s, int32_t(info.start), format.data(), &size);
  if (info.type == kStreamVideo) {
    for (int bits : {0, 32}) {
      BitmapHeader wanted{};
      wanted.bit_count = uint16_t(bits);
      AVIGETFRAME* g = AVIStreamGetFrameOpen(s, bits ? &wanted : nullptr);
      if (!g) continue;
      for (uint32_t n = 0; n < info.length && n < 16; ++n) {
        const uint8_t* dib = AVIStreamGetFrame(g, int32_t(info.start + n));
        if (!dib) continue;
        BitmapHeader h;
        std::memcpy(&h, dib, sizeof h);
        Check(h.width > 0 && h.height > 0 && (h.bit_count == 8 || h.bit_count == 24 || h.bit_count == 32), "picture");
        // Touch the last byte of the rows: the buffer must hold them.
        const size_t stride = (size_t(h.width) * h.bit_count / 8 + 3) & ~size_t(3);
        volatile uint8_t last = dib[40 + (h.bit_count == 8 ? 1024 : 0) + stride * size_t(h.height) - 1];
        (void)last;
      }
      AVIStreamGetFrameClose(g);
    }
  }
  std::vector<uint8_t> buffer(8192);
  for (uint32_t n = 0, reads = 0; n < info.length && reads < 64; ++reads) {
    int32_t bytes = 0, samples = 0;
    AVIStreamRead(s, int32_t(info.start + n), 1000, nullptr, 0, &bytes, &samples);
    if (!AVIStreamRead(s, int32_t(info.start + n), 1000, buffer.data(), int32_t(buffer.size()), &bytes, &samples)) break;
    Check(bytes >= 0 && size_t(bytes) <= buffer.size() && samples > 0, "read counts");
    n += uint32_t(samples);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::MemoryFile file(data, size, "avi_read_fuzz");
  if (!file.ok()) return 0;
  const char* path = file.path();
  if (vell::AVIFILE* f = vell::AVIFileOpen(path, vell::AVI_OPEN_READ)) {
    vell::AVIFILEINFO fi;
    vell::AVIFileInfo(f, &fi);
    for (uint32_t i = 0; i < fi.streams && i < 8; ++i)
      if (vell::AVISTREAM* s = vell::AVIFileGetStream(f, 0, int32_t(i))) {
        ReadStream(s);
        vell::AVIStreamRelease(s);
      }
    vell::AVIFileRelease(f);
  }
  return 0;
}
