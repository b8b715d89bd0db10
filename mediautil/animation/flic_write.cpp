// FLIC writer: FLC files whose first frame is byte run-length coded (or stored) and whose
// later frames are line deltas against the previous frame (FLI byte deltas for 320 x 200,
// FLC word deltas otherwise), closed by a looping frame back to the first picture.
#include <algorithm>
#include <cstring>

#include "kephelp.h"
#include "kepflic.h"
#include "kepmem.h"

namespace {

// Appends to the work buffer; stops (over = true) at its capacity, which is the size of a
// stored frame: an encoding that does not fit is not smaller than storing the frame.
struct Out {
  uint8_t* p;
  uint32_t size, cap;
  bool over;
  void U8(uint32_t v) {
    if (size >= cap) {
      over = true;
      return;
    }
    p[size++] = uint8_t(v);
  }
  void U16(uint32_t v) { U8(v), U8(v >> 8); }
  void U32(uint32_t v) { U16(v), U16(v >> 16); }
  void Bytes(const uint8_t* src, uint32_t n) {
    if (n > cap - size) {
      over = true;
      return;
    }
    std::memcpy(p + size, src, n);
    size += n;
  }
  void Put16At(uint32_t at, uint32_t v) {
    if (at + 2 <= size) p[at] = uint8_t(v), p[at + 1] = uint8_t(v >> 8);
  }
};

// Byte run-length of one frame: runs of 2 or more equal bytes as a positive count and the
// byte, other bytes as literal runs with a negative count, both at most 127.
void ByteRun(const uint8_t* px, int32_t w, int32_t h, Out* o) {
  for (int32_t y = 0; y < h && !o->over; ++y) {
    const uint8_t* row = px + intptr_t(y) * w;
    const uint32_t count_at = o->size;
    o->U8(0);
    uint32_t packets = 0;
    int32_t x = 0;
    while (x < w && !o->over) {
      int32_t run = 1;
      while (x + run < w && run < 127 && row[x + run] == row[x]) ++run;
      if (run >= 2) {
        o->U8(uint32_t(run));
        o->U8(row[x]);
        x += run;
      } else {
        int32_t lit = 1;
        while (x + lit < w && lit < 127 && !(x + lit + 1 < w && row[x + lit] == row[x + lit + 1])) ++lit;
        o->U8(uint32_t(-lit) & 0xFF);
        o->Bytes(row + x, uint32_t(lit));
        x += lit;
      }
      ++packets;
    }
    if (count_at < o->size) o->p[count_at] = uint8_t(std::min<uint32_t>(packets, 255));
  }
}

// Word delta of one frame against the previous one (FLC).
void WordDelta(const uint8_t* px, const uint8_t* prev, int32_t w, int32_t h, Out* o) {
  const int32_t words = w / 2;
  const uint32_t lines_at = o->size;
  o->U16(0);
  uint32_t lines = 0;
  int32_t skipped = 0;
  auto word = [](const uint8_t* r, int32_t i) { return uint32_t(r[2 * i]) | uint32_t(r[2 * i + 1]) << 8; };
  for (int32_t y = 0; y < h && !o->over; ++y) {
    const uint8_t* a = px + intptr_t(y) * w;
    const uint8_t* b = prev + intptr_t(y) * w;
    if (!std::memcmp(a, b, size_t(w))) {
      ++skipped;
      continue;
    }
    while (skipped > 0) {
      const int32_t n = std::min(skipped, 16384);
      o->U16(uint32_t(-n) & 0xFFFF);
      skipped -= n;
    }
    const uint32_t packets_at = o->size;
    o->U16(0);
    uint32_t packets = 0;
    int32_t i = 0, last = 0;  // last: the word after the previous packet
    while (i < words && !o->over) {
      if (word(a, i) == word(b, i)) {
        ++i;
        continue;
      }
      // Skips of more than 254 bytes are bridged with one literal word.
      while (2 * (i - last) > 254) {
        o->U8(254);
        o->U8(1);
        o->U16(word(a, last + 127));
        last += 128;
        ++packets;
      }
      o->U8(uint32_t(2 * (i - last)));
      int32_t run = 1;
      while (i + run < words && run < 127 && word(a, i + run) == word(a, i)) ++run;
      if (run >= 2) {
        o->U8(uint32_t(-run) & 0xFF);
        o->U16(word(a, i));
      } else {
        run = 1;
        while (i + run < words && run < 127 && word(a, i + run) != word(b, i + run) &&
               !(i + run + 1 < words && word(a, i + run) == word(a, i + run + 1)))
          ++run;
        o->U8(uint32_t(run));
        o->Bytes(a + 2 * i, uint32_t(2 * run));
      }
      i += run;
      last = i;
      ++packets;
    }
    o->Put16At(packets_at, packets);
    ++lines;
  }
  o->Put16At(lines_at, lines);
}

// Byte delta of one 320 x 200 frame (FLI): first changed line, line count, then per line a
// packet count and packets of a skip byte and a signed count (negative: a repeated byte,
// used for runs of at least 4; positive: literal bytes, at most 127).
void ByteDelta(const uint8_t* px, const uint8_t* prev, int32_t w, int32_t h, Out* o) {
  int32_t first = 0, last = h - 1;
  while (first < h && !std::memcmp(px + intptr_t(first) * w, prev + intptr_t(first) * w, size_t(w))) ++first;
  while (last > first && !std::memcmp(px + intptr_t(last) * w, prev + intptr_t(last) * w, size_t(w))) --last;
  o->U16(uint32_t(first));
  o->U16(uint32_t(last - first + 1));
  for (int32_t y = first; y <= last && !o->over; ++y) {
    const uint8_t* a = px + intptr_t(y) * w;
    const uint8_t* b = prev + intptr_t(y) * w;
    const uint32_t count_at = o->size;
    o->U8(0);
    uint32_t packets = 0;
    int32_t x = 0, end = 0;
    while (x < w && !o->over) {
      if (a[x] == b[x]) {
        ++x;
        continue;
      }
      while (x - end > 255) {  // bridge long skips with one literal byte
        o->U8(255);
        o->U8(1);
        o->U8(a[end + 255]);
        end += 256;
        ++packets;
      }
      o->U8(uint32_t(x - end));
      int32_t run = 1;
      while (x + run < w && run < 127 && a[x + run] == a[x]) ++run;
      if (run >= 4) {
        o->U8(uint32_t(-run) & 0xFF);
        o->U8(a[x]);
      } else {
        run = 1;
        while (x + run < w && run < 127 && a[x + run] != b[x + run]) {
          int32_t same = 1;
          while (x + run + same < w && same < 4 && a[x + run + same] == a[x + run]) ++same;
          if (same >= 4) break;
          ++run;
        }
        o->U8(uint32_t(run));
        o->Bytes(a + x, uint32_t(run));
      }
      x += run;
      end = x;
      ++packets;
    }
    if (packets > 255) o->over = true;  // cannot be said in one byte: store the frame instead
    if (count_at < o->size) o->p[count_at] = uint8_t(packets);
  }
}

void WriteHeaderField(KEPFILE* f, uint64_t at, uint32_t value, int bytes) {
  KEPFileSetPos(f, at);
  if (bytes == 2)
    KEPFilePut16(f, value);
  else
    KEPFilePut32(f, value);
}

// Encodes the picture chunk of one frame into o (after a 6-byte chunk header); returns its
// type, or 0 when the frame needs no picture chunk.
uint32_t PictureChunk(KEPOFLIC* f, const uint8_t* px, bool first, Out* o) {
  const uint32_t raw = uint32_t(f->width) * uint32_t(f->height);
  const uint32_t base = o->size;
  if (!first) {
    if (!std::memcmp(px, f->previous, raw)) return 0;
    Out d{o->p, base + 6, std::min(o->cap, base + 6 + raw - 1), false};
    const bool fli = f->width == 320 && f->height == 200;
    if (fli)
      ByteDelta(px, f->previous, f->width, f->height, &d);
    else
      WordDelta(px, f->previous, f->width, f->height, &d);
    if (!d.over) {
      o->size = d.size;
      return fli ? 12 : 7;
    }
  }
  Out r{o->p, base + 6, std::min(o->cap, base + 6 + raw - 1), false};
  ByteRun(px, f->width, f->height, &r);
  if (!r.over) {
    o->size = r.size;
    return 15;
  }
  o->size = base + 6;
  o->Bytes(px, raw);
  return 16;
}

void WriteFrame(KEPOFLIC* f, const uint8_t* px, const uint8_t* palette) {
  const bool first = f->frames_written == 0;
  Out o{f->work, 16, f->work_capacity, false};
  uint32_t chunks = 0;
  if (palette && std::memcmp(palette, f->palette, 768)) {
    const uint32_t start = o.size;
    o.size += 6;
    const uint32_t packets_at = o.size;
    o.U16(0);
    uint32_t packets = 0, index = 0;
    while (index < 256) {
      uint32_t from = index;
      if (!first)
        while (from < 256 && !std::memcmp(palette + 3 * from, f->palette + 3 * from, 3)) ++from;
      if (from == 256) break;
      uint32_t to = from + 1;
      while (to < 256 && (first || std::memcmp(palette + 3 * to, f->palette + 3 * to, 3))) ++to;
      o.U8(from - index);
      o.U8((to - from) & 0xFF);
      o.Bytes(palette + 3 * from, 3 * (to - from));
      ++packets;
      index = to;
    }
    o.Put16At(packets_at, packets);
    const uint32_t end = o.size;
    o.size = start;
    o.U32(end - start);
    o.U16(4);
    o.size = end;
    std::memcpy(f->palette, palette, 768);
    ++chunks;
  }
  const uint32_t start = o.size;
  const uint32_t type = PictureChunk(f, px, first, &o);
  if (type) {
    const uint32_t end = o.size;
    o.size = start;
    o.U32(end - start);
    o.U16(type);
    o.size = end;
    ++chunks;
  }
  const uint32_t total = o.size;
  o.size = 0;
  o.U32(total);
  o.U16(0xF1FA);
  o.U16(chunks);
  for (int i = 0; i < 8; ++i) o.U8(0);
  KEPFilePutNB(f->file, f->work, total);
  if (f->file->write_error) f->error = 1;
}

}  // namespace

extern "C" {

KEPOFLIC* KEPOFlicCreate(const char* path, int32_t width, int32_t height, int32_t speed) {
  if (!path || width < 2 || height < 1 || width > 65534 || height > 65535 || (width & 1)) return nullptr;
  const uint64_t raw = uint64_t(width) * uint64_t(height);
  // The work buffer holds a stored frame with its chunk headers and a full palette chunk.
  const uint64_t work = raw + 1024;
  if (work > 0x7FFFFFFF) return nullptr;
  char name[KEPFILE_NAME_SIZE];
  if (std::strlen(path) + 5 > sizeof name) return nullptr;
  std::strcpy(name, path);
  if (!HasExtension(name)) std::strcat(name, ".flc");
  KEPOFLIC* f = static_cast<KEPOFLIC*>(kepmalloc(sizeof(KEPOFLIC)));
  if (!f) return nullptr;
  std::memset(f, 0, sizeof *f);
  f->width = width;
  f->height = height;
  f->previous = static_cast<uint8_t*>(kepmalloc(uint32_t(raw)));
  f->first = static_cast<uint8_t*>(kepmalloc(uint32_t(raw)));
  f->work = static_cast<uint8_t*>(kepmalloc(uint32_t(work)));
  f->work_capacity = uint32_t(work);
  if (f->previous && f->first && f->work) f->file = KEPFileCreate(64000, name);
  if (!f->file) {
    kepfree(f->previous), kepfree(f->first), kepfree(f->work), kepfree(f);
    return nullptr;
  }
  std::memset(f->previous, 0, size_t(raw));
  std::memset(f->first, 0, size_t(raw));
  uint8_t h[128] = {};
  auto put16 = [&](int at, uint32_t v) { h[at] = uint8_t(v), h[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](int at, uint32_t v) { put16(at, v), put16(at + 2, v >> 16); };
  put32(0, 128);
  put16(4, 0xAF12);
  put16(8, uint32_t(width));
  put16(10, uint32_t(height));
  put16(12, 8);
  put16(14, 3);
  put32(16, uint32_t(speed < 0 ? speed / -100 : speed));
  put32(26, uint32_t(speed < 0 ? speed : 0));
  const bool vga = width == 320 && height == 200;
  put16(38, vga ? 6 : 1);
  put16(40, vga ? 5 : 1);
  put32(80, 128);
  KEPFilePutNB(f->file, h, 128);
  if (f->file->write_error) f->error = 1;
  return f;
}

int32_t KEPOFlicPutNext(KEPOFLIC* f, const uint8_t* pixels, const uint8_t* palette) {
  if (!f || !pixels) return 0;
  const size_t raw = size_t(f->width) * size_t(f->height);
  const bool first = f->frames_written == 0;
  WriteFrame(f, pixels, palette);
  if (first) {
    std::memcpy(f->first, pixels, raw);
    f->second_frame_offset = uint32_t(KEPFileGetPos(f->file));
  }
  std::memcpy(f->previous, pixels, raw);
  ++f->frames_written;
  return !f->error;
}

uint32_t KEPOFlicClose(KEPOFLIC* f) {
  if (!f) return 0;
  WriteFrame(f, f->first, nullptr);
  ++f->frames_written;
  const uint32_t size = uint32_t(KEPFileGetPos(f->file));
  WriteHeaderField(f->file, 0, size, 4);
  WriteHeaderField(f->file, 6, std::min<uint32_t>(f->frames_written - 1, 0xFFFF), 2);
  WriteHeaderField(f->file, 84, f->second_frame_offset, 4);
  // The last buffered bytes go out here: a disk that fills up now, or did earlier, leaves
  // an incomplete file, which is reported as 0 rather than as its size.
  KEPFileFlush(f->file, 0);
  const bool failed = f->error || f->file->write_error;
  KEPFileClose(f->file);
  kepfree(f->previous), kepfree(f->first), kepfree(f->work);
  std::memset(f, 0, sizeof *f);
  kepfree(f);
  return failed ? 0 : size;
}

}  // extern "C"
