// Raw frame files (see raw_frames.h).
#include "mediautil/animation/raw_frames.h"

#include <cstring>
#include <new>

#include "foundation/numeric.h"
#include "mediautil/byte_order.h"

namespace vell {

// Fields are taken only when all 20 header bytes were read and begin with "RAWB". Width and height
// are read as signed values, so a stored size above 0x7FFFFFFF turns negative and fails the size
// check.
RawFrames* RawFramesOpen(const char* path, std::string* error) {
  KEPFILE* f = KEPFileOpen(65536, path, KEPFILE_READ);
  if (!f) {
    if (error) *error = std::string("Error opening: ") + (path ? path : "");
    return nullptr;
  }
  uint8_t h[20];
  const bool whole = KEPFileGetNB(f, h, 20) == 20 && !std::memcmp(h, "RAWB", 4);
  const uint32_t frames = whole ? Le32(h + 4) : 0;
  const int64_t w = whole ? int32_t(Le32(h + 8)) : 0, ht = whole ? int32_t(Le32(h + 12)) : 0;
  const int32_t rate = whole ? int32_t(Le32(h + 16)) : 0;
  // Rows are padded to a multiple of 4 bytes, e.g. width 321 gives pitch 324.
  const int64_t pitch = (w + 3) & ~int64_t(3);
  const char* why = !whole ? "Not a raw frame file."
                    : w < 1 || ht < 1 || w > 32768 || ht > 32768 || pitch * ht > (int64_t(1) << 28)
                        ? "The raw frame file has an impossible frame size."
                        : nullptr;
  // When `why` is set, nothing is allocated, so a null `r` with a null `why` can only mean the
  // allocation failed.
  RawFrames* r = why ? nullptr : new (std::nothrow) RawFrames{};
  if (!r) {
    KEPFileClose(f);
    if (error) *error = why ? why : "Out of memory.";
    return nullptr;
  }
  r->file = f;
  r->frames = frames;
  r->width = int32_t(w);
  r->height = int32_t(ht);
  r->pitch = int32_t(pitch);
  if (rate > 0) {
    r->rate_num = 100000, r->rate_den = uint32_t(rate);
  } else if (rate < 0) {
    // Negating in 64 bits keeps a rate word of INT32_MIN from overflowing.
    r->rate_num = 1000, r->rate_den = uint32_t(-int64_t(rate));
  } else {
    r->rate_num = 15, r->rate_den = 1;  // no rate given: the still-picture rate
  }
  // Both terms are divided by `g`, e.g. rate word 4000 gives 100000 / 4000, reduced to 25 / 1.
  const uint32_t g = Gcd(r->rate_num, r->rate_den);
  r->rate_num /= g, r->rate_den /= g;
  return r;
}

// Palette records ahead of a frame are consumed in the same call. Any palette that differs from
// the one already held makes the result 2. The held palette starts as zeros, so a first non-black
// palette reports 2.
int32_t RawFramesNext(RawFrames* r, uint8_t* pixels) {
  if (!r || !r->file || r->frames_read >= r->frames) return 0;
  int32_t result = 1;
  for (;;) {
    uint8_t tag[4];
    if (KEPFileGetNB(r->file, tag, 4) != 4) return 0;
    const uint32_t t = Le32(tag);
    if (t == 0) {
      uint8_t pal[768];
      if (KEPFileGetNB(r->file, pal, 768) != 768) return 0;
      if (std::memcmp(pal, r->palette, 768)) result = 2;
      std::memcpy(r->palette, pal, 768);
      continue;
    }
    if (t != 1) return 0;
    const uint32_t bytes = uint32_t(r->pitch) * uint32_t(r->height);
    if (KEPFileGetNB(r->file, pixels, bytes) != bytes) return 0;
    ++r->frames_read;
    return result;
  }
}

// The held palette survives the rewind, so the same opening palette read again reports 1, not 2.
void RawFramesRewind(RawFrames* r) {
  if (!r) return;
  KEPFileSetPos(r->file, kRawFramesHeader);
  r->frames_read = 0;
}

void RawFramesClose(RawFrames* r) {
  if (!r) return;
  KEPFileClose(r->file);
  delete r;
}

}  // namespace vell
