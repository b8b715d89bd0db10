// Fuzzes the KEPFile bit reader: the input holds a file image and a list of operations
// (bit fields, words, byte runs, lines, moves, alignment, occasional writes) run against
// it. While the file is unchanged and the stream is reading, every value read from inside
// the file is checked against the image, and every read must advance the bit position by
// exactly what it read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kepfile.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint32_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t Word() { return Byte() | Byte() << 8; }
  uint32_t Long() { return Word() | Word() << 16; }
};

using vfuzz::Check;

// The n bits at bit position b of the image, LSB first.
uint32_t ImageBits(const std::vector<uint8_t>& img, uint64_t b, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= uint32_t((img[(b + i) / 8] >> ((b + i) % 8)) & 1) << i;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Input in{data, size};
  static const int32_t kSizes[] = {0, 1, 2, 3, 5, 8, 16, 64, 4096, -7};
  int32_t buffer_size = kSizes[in.Byte() % 10];
  uint32_t mode_byte = in.Byte();
  bool writable = mode_byte & 1;
  size_t image_len = in.Byte() * 4 + (mode_byte >> 1) % 4;
  if (image_len > in.n) image_len = in.n;
  std::vector<uint8_t> image(in.p, in.p + image_len);
  in.p += image_len;
  in.n -= image_len;

  int fd = memfd_create("kepfile_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!image.empty() && write(fd, image.data(), image.size()) != ssize_t(image.size())) {
    close(fd);
    return 0;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  KEPFILE* f = KEPFileOpen(buffer_size, path, writable ? KEPFILE_READWRITE : KEPFILE_READ);
  if (!f) {
    close(fd);
    return 0;
  }
  const uint64_t len = image.size();
  bool changed = false;  // set once a write may have reached the file
  // A byte-level read while a byte is partly consumed leaves that byte's bits in the bit
  // state and reads on after them; the stream is in step with its position again once
  // the bit state is empty.
  bool mixed = false;

  for (int steps = 0; in.n && steps < 4000; ++steps) {
    uint32_t op = in.Byte() % 16;
    if (f->writing || KEPFileBitPos(f) == 0) mixed = false;
    bool oracle = !changed && !f->writing && !mixed;
    uint64_t bit_before = KEPFileGetPos(f) * 8 + uint64_t(KEPFileBitPos(f));
    switch (op) {
      case 0: {
        uint32_t n = in.Byte() % 40;
        uint32_t bits = n ? ((n - 1) & 31) + 1 : 0;
        uint32_t v = KEPFileGetBits(f, n);
        if (oracle && bit_before + bits <= len * 8) {
          Check(v == ImageBits(image, bit_before, bits), "GetBits value");
          Check(KEPFileGetPos(f) * 8 + uint64_t(KEPFileBitPos(f)) == bit_before + bits, "GetBits advance");
        }
        if (bits < 32) Check((v >> bits) == 0, "GetBits width");
        break;
      }
      case 1:
      case 2:
      case 3: {
        uint32_t bytes = op == 1 ? 1 : op == 2 ? 2 : 4;
        uint32_t v = op == 1 ? KEPFileGet8(f) : op == 2 ? KEPFileGet16(f) : KEPFileGet32(f);
        if (oracle && bit_before + bytes * 8 <= len * 8) {
          Check(v == ImageBits(image, bit_before, bytes * 8), "GetN value");
          Check(KEPFileGetPos(f) * 8 + uint64_t(KEPFileBitPos(f)) == bit_before + bytes * 8, "GetN advance");
        }
        break;
      }
      case 4:
      case 5: {
        uint32_t n = in.Byte() % 80;
        std::vector<uint8_t> buf(n ? n : 1);
        bool raw = op == 5;
        if (raw && !f->writing && KEPFileBitPos(f) != 0) mixed = true;
        uint32_t got = raw ? KEPFileGetNB(f, buf.data(), n) : KEPFileGet(f, buf.data(), n);
        Check(got <= n, "Get count");
        if (oracle && (!raw || bit_before % 8 == 0) && bit_before + uint64_t(n) * 8 <= len * 8) {
          Check(got == n, "Get short inside the file");
          for (uint32_t i = 0; i < n; ++i) Check(buf[i] == ImageBits(image, bit_before + i * 8, 8), "Get bytes");
        }
        break;
      }
      case 6: {
        uint32_t cap = in.Byte() % 80 + 1;
        char* line = static_cast<char*>(std::malloc(cap));  // exact size: ASan sees overruns
        Check(KEPFileGetLine(f, line, cap) == line, "GetLine result");
        Check(std::strlen(line) < cap, "GetLine length");
        std::free(line);
        break;
      }
      case 7: {
        uint64_t target = in.Word() % (len + 24);
        uint64_t cur = KEPFileGetPos(f);
        Check(KEPFileSetPos(f, target) == cur, "SetPos result");
        Check(KEPFileGetPos(f) == target || target == cur, "SetPos lands");
        break;
      }
      case 8:
        KEPFileAtEnd(f);
        break;
      case 9: {
        uint64_t target = in.Word() % (len + 24);
        int32_t inbuf = KEPFileIsInBuffer(f, target);
        // (A move to the current position keeps the bit state, so it is not checked.)
        if (inbuf && oracle && target != KEPFileGetPos(f)) {
          KEPFileSetPos(f, target);
          if (target < len) Check(KEPFileGet8(f) == image[target], "buffered move");
        }
        break;
      }
      case 10:
        KEPFileByteAlign(f);
        break;
      case 11:
        KEPFileAlign(f, in.Byte() % 9);
        if (writable) changed = true;
        break;
      case 12:
        Check(KEPFileSize(f) >= len || changed, "Size below the file");
        KEPFileBitPos(f);
        break;
      case 13:
        KEPFilePut8(f, in.Byte());
        if (writable) changed = true;
        break;
      case 14: {
        uint32_t v = in.Long();
        KEPFilePutBits(f, v, in.Byte() % 40);
        if (writable) changed = true;
        break;
      }
      case 15:
        KEPFileFlush(f, 0);
        break;
    }
  }
  KEPFileClose(f);
  close(fd);
  return 0;
}
