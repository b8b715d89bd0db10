// Fuzzes DecoderOpen on files read through the built-in reader with a small read-ahead
// ring (no thread): the input goes into an in-memory file, opened from its descriptor at a
// non-zero position; every frame is stepped through twice, with the ring topped up between
// frames.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "decoder/handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vell;
  int fd = memfd_create("vell", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const uint8_t lead[3] = {1, 2, 3};
  if (write(fd, lead, 3) != 3 || (size && write(fd, data, size) != ssize_t(size)) || lseek(fd, 3, SEEK_SET) != 3) {
    close(fd);
    return 0;
  }
  PresetReadBufferSize(uint32_t(size % 3) * 8192);
  DecoderHandle* h = DecoderOpenFd(fd, OPEN_NO_THREAD | OPEN_PRESET_BUFFER | ((size & 4) ? OPEN_NO_FILL : 0));
  if (h) {
    volatile uint32_t sum = 0;
    for (uint32_t i = 0; i < 2 * h->frame_count; ++i) {
      for (uint32_t b = 0; b < h->frame_size; ++b) sum = sum + h->frame_data[b];
      if (!h->preload_data) h->reader.idle(&h->reader);
      NextFrame(h);
    }
    DecoderClose(h);
  }
  close(fd);
  return 0;
}
