// FLIC reader: the 128-byte header, then frame records of typed chunks. Every chunk is
// decoded from the frame's bytes held in memory, and every read and write is checked
// against the chunk's end and the picture's size.
#include <algorithm>
#include <cstring>

#include "kephelp.h"
#include "kepflic.h"
#include "kepmem.h"
#include "mediautil/animation/flic.h"
#include "mediautil/byte_order.h"

namespace {

constexpr uint32_t kFrameType = 0xF1FA;
constexpr uint32_t kPrefixType = 0xF100;

using vell::Le16;
using vell::Le32;

// A bounded cursor over one chunk's bytes.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  bool Has(size_t n) const { return size_t(end - p) >= n; }
  uint32_t U8() { return Has(1) ? *p++ : (p = end, 0u); }
  uint32_t U16() {
    if (!Has(2)) return p = end, 0u;
    const uint32_t v = Le16(p);
    p += 2;
    return v;
  }
};

struct Picture {
  uint8_t* pixels;
  int32_t pitch, width, height;
  uint8_t* Row(int32_t y) const { return pixels + intptr_t(y) * pitch; }
};

// Colour packets: a skip count and a copy count (0 = 256) per packet, then the colours.
void ColourChunk(Cursor c, uint8_t* palette, bool six_bit) {
  uint32_t packets = c.U16();
  uint32_t index = 0;
  while (packets-- && c.Has(2)) {
    index += c.U8();
    uint32_t n = c.U8();
    if (!n) n = 256;
    for (uint32_t i = 0; i < n && c.Has(3); ++i, ++index) {
      uint8_t rgb[3] = {uint8_t(c.U8()), uint8_t(c.U8()), uint8_t(c.U8())};
      if (index >= 256) continue;
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = six_bit ? (rgb[k] & 63u) * 4 + (rgb[k] & 63u) / 16 : rgb[k];
        palette[3 * index + uint32_t(k)] = uint8_t(v);
      }
    }
  }
}

// Byte run-length: per line a packet count byte (ignored), then packets until the width
// is filled: a negative count n copies -n bytes, a positive one repeats the next byte.
void ByteRunChunk(Cursor c, const Picture& pic) {
  for (int32_t y = 0; y < pic.height && c.Has(1); ++y) {
    uint8_t* row = pic.Row(y);
    c.U8();
    int32_t x = 0;
    while (x < pic.width && c.Has(1)) {
      const int32_t n = int8_t(c.U8());
      if (n < 0) {
        const int32_t len = std::min<int32_t>(-n, int32_t(c.end - c.p));
        const int32_t take = std::min(len, pic.width - x);
        std::memcpy(row + x, c.p, size_t(take));
        c.p += len;
        x += len;
      } else {
        const uint8_t v = uint8_t(c.U8());
        const int32_t take = std::min(n, pic.width - x);
        std::memset(row + x, v, size_t(std::max(take, 0)));
        x += n;
      }
    }
  }
}

// Byte-oriented line delta (FLI): first line, line count, then per line packets of a skip
// byte and a signed count (positive: literal bytes; negative: a repeated byte).
void ByteDeltaChunk(Cursor c, const Picture& pic) {
  int32_t y = int32_t(c.U16());
  uint32_t lines = c.U16();
  for (; lines && c.Has(1); --lines, ++y) {
    uint32_t packets = c.U8();
    int32_t x = 0;
    const bool inside = y < pic.height;
    uint8_t* row = inside ? pic.Row(y) : nullptr;
    while (packets-- && c.Has(2)) {
      x += int32_t(c.U8());
      const int32_t n = int8_t(c.U8());
      if (n > 0) {
        const int32_t len = std::min<int32_t>(n, int32_t(c.end - c.p));
        for (int32_t i = 0; i < len; ++i)
          if (inside && x + i < pic.width) row[x + i] = c.p[i];
        c.p += len;
        x += len;
      } else if (n < 0) {
        const uint8_t v = uint8_t(c.U8());
        for (int32_t i = 0; i < -n; ++i)
          if (inside && x + i < pic.width) row[x + i] = v;
        x += -n;
      }
    }
  }
}

// Word-oriented line delta (FLC): a count of lines holding packets; before each line's
// packet count, words with the top bits 11 skip lines and words with 10 set the line's
// last byte. Packets: a skip byte, then a signed count of literal words (positive) or of
// repetitions of one word (negative).
void WordDeltaChunk(Cursor c, const Picture& pic) {
  uint32_t lines = c.U16();
  int64_t y = 0;
  while (lines && c.Has(2)) {
    const uint32_t w = c.U16();
    if ((w & 0xC000) == 0xC000) {
      y += 0x10000 - int64_t(w);  // the word is minus the lines to skip
      continue;
    }
    if ((w & 0xC000) == 0x8000) {
      if (y >= 0 && y < pic.height && pic.width > 0) pic.Row(int32_t(y))[pic.width - 1] = uint8_t(w);
      continue;
    }
    --lines;
    uint32_t packets = w;
    const bool inside = y < pic.height;
    uint8_t* row = inside ? pic.Row(int32_t(y)) : nullptr;
    int64_t x = 0;
    auto put = [&](int64_t at, uint8_t v) {
      if (inside && at < pic.width) row[at] = v;
    };
    while (packets-- && c.Has(2)) {
      x += c.U8();
      const int32_t n = int8_t(c.U8());
      if (n > 0) {
        for (int32_t i = 0; i < n && c.Has(2); ++i, x += 2) {
          put(x, c.p[0]);
          put(x + 1, c.p[1]);
          c.p += 2;
        }
      } else if (n < 0) {
        const uint32_t v = c.U16();
        for (int32_t i = 0; i < -n; ++i, x += 2) {
          put(x, uint8_t(v));
          put(x + 1, uint8_t(v >> 8));
        }
      }
    }
    ++y;
  }
}

void CopyChunk(Cursor c, const Picture& pic) {
  for (int32_t y = 0; y < pic.height && c.Has(1); ++y) {
    const int32_t take = std::min<int32_t>(pic.width, int32_t(c.end - c.p));
    std::memcpy(pic.Row(y), c.p, size_t(take));
    c.p += take;
  }
}

void Rewind(KEPFLIC* f) {
  KEPFileSetPos(f->file, f->first_frame_offset);
  f->frames_read = 0;
}

// Reads the next record's header; fills size and type. False at the end of the file.
bool RecordHeader(KEPFLIC* f, uint8_t hdr[16]) { return KEPFileGetNB(f->file, hdr, 16) == 16; }

bool EnsureData(KEPFLIC* f, uint32_t n) {
  if (n <= f->data_capacity) return true;
  kepfree(f->data);
  f->data = static_cast<uint8_t*>(kepmalloc(n));
  f->data_capacity = f->data ? n : 0;
  return f->data != nullptr;
}

}  // namespace

extern "C" {

KEPFLIC* KEPFlicOpen(const char* path) {
  if (!path) return nullptr;
  if (HasExtension(path)) return vell::FlicOpenFile(path);
  char name[KEPFILE_NAME_SIZE];
  for (const char* ext : {".flc", ".fli"}) {
    if (std::strlen(path) + 5 > sizeof name) break;
    std::strcpy(name, path);
    std::strcat(name, ext);
    if (KEPFLIC* f = vell::FlicOpenFile(name)) return f;
  }
  return nullptr;
}

}  // extern "C"

KEPFLIC* vell::FlicOpenFile(const char* path) {
  KEPFILE* file = KEPFileOpen(64000, path, KEPFILE_READ);
  if (!file) return nullptr;
  uint8_t h[128];
  const uint32_t type = KEPFileGetNB(file, h, 128) == 128 ? Le16(h + 4) : 0;
  const int32_t width = int32_t(Le16(h + 8)), height = int32_t(Le16(h + 10));
  if ((type != 0xAF12 && type != 0xAF11) || !width || !height) {
    KEPFileClose(file);
    return nullptr;
  }
  KEPFLIC* f = static_cast<KEPFLIC*>(kepmalloc(sizeof(KEPFLIC)));
  if (!f) {
    KEPFileClose(file);
    return nullptr;
  }
  std::memset(f, 0, sizeof *f);
  f->file = file;
  f->file_size = Le32(h);
  f->frames = Le16(h + 6);
  f->width = width;
  f->height = height;
  f->pitch = (width + 3) & ~3;
  f->rows = (height + 3) & ~3;
  const uint32_t raw_speed = Le32(h + 16);
  if (type == 0xAF12) {
    const int64_t ms = raw_speed == 0 || raw_speed > 30000 ? 200 : raw_speed;
    f->speed = int32_t(-100 * ms);
    const int32_t exact = int32_t(Le32(h + 26));
    if (exact < 0 && exact / -100 == ms) f->speed = exact;
    f->first_frame_offset = Le32(h + 80);
  } else {
    // 1/70 s units; kept within 32 bits for absurd values.
    f->speed = int32_t(-std::min<int64_t>(int64_t(raw_speed) * 100000 / 70, 0x7FFFFFFF));
    f->first_frame_offset = 128;
  }
  Rewind(f);
  return f;
}

extern "C" {

int32_t KEPFlicGetNext(KEPFLIC* f, uint8_t* frame) {
  if (!f || !f->file || !frame) return 0;
  if (f->frames_read >= f->frames && f->frames_read) Rewind(f);
  const Picture pic{frame, f->pitch, f->width, f->height};
  if (f->frames_read == 0) std::memset(frame, 0, size_t(f->pitch) * size_t(f->rows));
  int32_t result = 1;
  // Prefix records (settings some programs put before the first frame) are passed over.
  for (int guard = 0; guard < 8; ++guard) {
    uint8_t hdr[16];
    if (!RecordHeader(f, hdr)) break;
    const uint32_t size = Le32(hdr), type = Le16(hdr + 4);
    const uint64_t pos = KEPFileGetPos(f->file);
    const uint64_t left = KEPFileSize(f->file) > pos ? KEPFileSize(f->file) - pos : 0;
    if (size < 16 || size - 16 > left) break;  // cut short: the buffer stays as it is
    const uint32_t bytes = size - 16;
    if (type == kPrefixType) {
      KEPFileSetPos(f->file, pos + bytes);
      continue;
    }
    if (!EnsureData(f, bytes ? bytes : 1) || KEPFileGetNB(f->file, f->data, bytes) != bytes) break;
    f->last_frame_bytes = bytes;
    if (type != kFrameType) break;
    Cursor all{f->data, f->data + bytes};
    uint32_t chunks = Le16(hdr + 6);
    while (chunks-- && all.Has(6)) {
      const uint32_t csize = Le32(all.p), ctype = Le16(all.p + 4);
      if (csize < 6 || csize > size_t(all.end - all.p)) break;
      const Cursor c{all.p + 6, all.p + csize};
      switch (ctype) {
        case 4:
        case 11:
          ColourChunk(c, f->palette, ctype == 11);
          result = 2;
          break;
        case 7:
          WordDeltaChunk(c, pic);
          break;
        case 12:
          ByteDeltaChunk(c, pic);
          break;
        case 13:
          std::memset(frame, 0, size_t(f->pitch) * size_t(f->rows));
          break;
        case 15:
          ByteRunChunk(c, pic);
          break;
        case 16:
          CopyChunk(c, pic);
          break;
        default:
          break;
      }
      all.p += csize;
    }
    break;
  }
  // The columns past the width and the rows past the height stay clear.
  for (int32_t y = 0; y < f->rows; ++y) {
    if (y >= f->height)
      std::memset(pic.Row(y), 0, size_t(f->pitch));
    else if (f->pitch > f->width)
      std::memset(pic.Row(y) + f->width, 0, size_t(f->pitch - f->width));
  }
  ++f->frames_read;
  return result;
}

int32_t KEPFlicGoto(KEPFLIC* f, uint32_t n, uint8_t* frame) {
  if (!f || !f->file || !frame) return 0;
  n = std::clamp<uint32_t>(n, 1, std::max<uint32_t>(f->frames, 1));
  if (f->frames_read >= n) Rewind(f);
  int32_t result = 1;
  while (f->frames_read < n) {
    const int32_t r = KEPFlicGetNext(f, frame);
    if (!r) return 0;
    if (r == 2) result = 2;
  }
  return result;
}

uint8_t* KEPFlicGetPalette(KEPFLIC* f) { return f ? f->palette : nullptr; }

char* KEPFlicGetName(KEPFLIC* f, char* dst) { return f ? KEPFileGetName(f->file, dst) : nullptr; }

void KEPFlicClose(KEPFLIC* f) {
  if (!f) return;
  KEPFileClose(f->file);
  kepfree(f->data);
  std::memset(f, 0, sizeof *f);
  kepfree(f);
}

}  // extern "C"
