// AVI layer, writing.
//
// Layout of a written file:
//   RIFF 'AVI '
//     LIST 'hdrl'   avih; per stream LIST 'strl' (strh, strf, indx or JUNK of the same
//                   size, strn); LIST 'odml' (dmlh)
//     JUNK          the rest of the space reserved for the headers
//     LIST 'movi'   the chunks in the order they were written
//     idx1
//   RIFF 'AVIX' LIST 'movi' ...   (only past the RIFF limit, 1 GB)
//
// The headers are written last, into space reserved before the first chunk (room for
// kHeaderSlots streams). While the file stays in one RIFF it is a plain AVI 1.0 file. When
// the next chunk would take the RIFF past the limit, every stream gets a standard index
// (ix##) of the chunks of that RIFF at the end of its movi list, the first RIFF gets its
// idx1, and writing goes on in a new AVIX RIFF; the super index (indx) in each stream
// header then lists those standard indices. Players that know only AVI 1.0 see the first
// RIFF; OpenDML readers see everything.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "mediautil/containers/avi_internal.h"

namespace vell {

namespace {

constexpr uint32_t kHeaderSlots = 4;          // streams the reserved header space holds
constexpr uint32_t kSlotFormat = 40 + 1024 + 16;  // format room of a slot (bitmap, palette, masks)
constexpr uint32_t kSuperEntries = 256;       // RIFFs a file may have (256 GB)
constexpr uint32_t kSuperIndexBytes = 24 + 16 * kSuperEntries;
constexpr uint32_t kDmlhBytes = 248;
constexpr uint32_t kNameBytes = 64;

uint64_t g_riff_limit = 1ull << 30;

constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAvifInterleaved = 0x100;

// A chunk of the current RIFF, for idx1 and the standard indices.
struct Entry {
  uint64_t offset;  // of the chunk header
  uint32_t size;    // of the data
  uint8_t stream;
  uint8_t key;
  uint8_t palette;  // a palette change (no time, not in the standard indices)
  uint8_t unused;
};

}  // namespace

struct AviWriter {
  char path[KEPFILE_NAME_SIZE];
  char reason[96] = {};     // why the first failed write failed
  bool started = false;     // header space reserved, first movi list opened
  bool failed = false;
  bool opendml = false;     // a second RIFF was started
  uint64_t header_space = 0;
  uint64_t riff_start = 0;  // header of the current RIFF
  uint64_t movi_start = 0;  // header of the current movi list
  uint64_t pos = 0;         // where the next chunk goes
  uint32_t first_riff_frames = 0;  // video frames in the first RIFF (avih)
  KepArray<Entry> entries;         // chunks of the current RIFF
};

namespace {

uint32_t ChunkId(uint32_t stream, const char* kind) {
  return uint32_t('0' + stream / 10) | uint32_t('0' + stream % 10) << 8 | uint32_t(uint8_t(kind[0])) << 16 |
         uint32_t(uint8_t(kind[1])) << 24;
}

// "ix##": the standard index chunk of a stream.
uint32_t IndexId(uint32_t stream) {
  return uint32_t('i') | uint32_t('x') << 8 | uint32_t('0' + stream / 10) << 16 | uint32_t('0' + stream % 10) << 24;
}

// The chunk id of a stream's data chunks.
uint32_t DataId(const AVISTREAM* s) {
  if (s->info.type == kStreamAudio) return ChunkId(s->number, "wb");
  if (s->info.type == kStreamVideo) {
    BitmapHeader h;
    const bool plain = AviBitmapFormat(s->format, s->format_size, &h) && h.compression == kBitmapRgb;
    return ChunkId(s->number, plain ? "db" : "dc");
  }
  return ChunkId(s->number, "tx");
}

bool Fail(AviWriter* w, const char* text) {
  if (!w->failed) std::snprintf(w->reason, sizeof w->reason, "%s", text);
  w->failed = true;
  return AviFail("%s: %s", w->path, text);
}

bool FailedBefore(const AviWriter* w) { return AviFail("%s: an earlier write failed: %s", w->path, w->reason); }

bool Put(AVIFILE* f, uint64_t at, const void* data, uint32_t size) {
  KEPFileSetPos(f->file, at);
  if (KEPFilePutNB(f->file, data, size) != size || f->file->write_error)
    return Fail(f->writer, "writing failed (is the disk full?)");
  return true;
}

bool PutChunkHeader(AVIFILE* f, uint64_t at, uint32_t id, uint32_t size) {
  uint8_t h[8];
  PutLe32(h, id);
  PutLe32(h + 4, size);
  return Put(f, at, h, 8);
}

uint32_t StreamHeaderBytes(uint32_t format_size) {
  return 12 + (8 + 56) + (8 + ((format_size + 1) & ~1u)) + (8 + kSuperIndexBytes) + (8 + kNameBytes);
}

uint32_t HeaderBytes(const AVIFILE* f, bool with_free_slots) {
  uint32_t bytes = 12 + 12 + (8 + 56) + 12 + (8 + kDmlhBytes);
  for (uint32_t i = 0; i < f->stream_count; ++i)
    bytes += StreamHeaderBytes(std::max(f->streams[i]->format_size, with_free_slots ? kSlotFormat : 0u));
  if (with_free_slots && f->stream_count < kHeaderSlots)
    bytes += (kHeaderSlots - f->stream_count) * StreamHeaderBytes(kSlotFormat);
  return bytes;
}

// Reserves the header space and opens the first movi list.
bool Start(AVIFILE* f) {
  AviWriter* w = f->writer;
  w->header_space = HeaderBytes(f, true) + 8;  // + the JUNK chunk's header
  w->riff_start = 0;
  w->movi_start = w->header_space;
  uint8_t movi[12];
  PutLe32(movi, FourCC("LIST"));
  PutLe32(movi + 4, 4);
  PutLe32(movi + 8, FourCC("movi"));
  if (!Put(f, w->movi_start, movi, 12)) return false;
  w->pos = w->movi_start + 12;
  w->started = true;
  return true;
}

uint64_t StandardIndexBytes(uint32_t entries) { return 8 + 24 + 8ull * entries; }

// Bytes the indices of the current RIFF would take with `extra` more chunks.
uint64_t IndexBytes(const AVIFILE* f, uint32_t extra) {
  const AviWriter* w = f->writer;
  const uint64_t n = uint64_t(w->entries.size()) + extra;
  uint64_t bytes = f->stream_count * StandardIndexBytes(0) + 8 * n;  // ix## of every stream
  if (!w->opendml) bytes += 8 + 16 * n;                               // idx1 of the first RIFF
  return bytes;
}

// Ends the current RIFF: standard indices (OpenDML files), the movi size, idx1 (first
// RIFF) and the RIFF size.
bool CloseRiff(AVIFILE* f, bool with_standard_indices) {
  AviWriter* w = f->writer;
  if (with_standard_indices) {
    for (uint32_t si = 0; si < f->stream_count; ++si) {
      AVISTREAM* s = f->streams[si];
      uint32_t n = 0;
      for (uint32_t e = 0; e < w->entries.size(); ++e) n += w->entries[e].stream == si && !w->entries[e].palette;
      if (!n) continue;
      if (s->super_entries.size() >= kSuperEntries) return Fail(w, "the AVI file has reached its largest size");
      KepArray<uint8_t> ix;
      if (!ix.Resize(StandardIndexBytes(n))) return Fail(w, "out of memory");
      std::memset(ix.data(), 0, ix.size());
      uint8_t* p = ix.data();
      PutLe32(p, IndexId(si));
      PutLe32(p + 4, uint32_t(ix.size() - 8));
      PutLe16(p + 8, 2);   // longs per entry
      p[10] = 0;           // sub-type
      p[11] = 1;           // index of chunks
      PutLe32(p + 12, n);
      PutLe32(p + 16, DataId(s));
      PutLe64(p + 20, w->movi_start);  // base of the entry offsets
      uint8_t* e = p + 32;
      for (uint32_t k = 0; k < w->entries.size(); ++k) {
        const Entry& en = w->entries[k];
        if (en.stream != si || en.palette) continue;
        PutLe32(e, uint32_t(en.offset + 8 - w->movi_start));
        PutLe32(e + 4, en.size | (en.key ? 0u : 0x80000000u));
        e += 8;
      }
      const uint64_t at = w->pos;
      if (!Put(f, at, ix.data(), ix.size())) return false;
      w->pos += ix.size();
      const uint64_t duration = s->written_samples - s->riff_start_samples;
      if (!s->super_entries.Push({at, ix.size(), uint32_t(std::min<uint64_t>(duration, 0xFFFFFFFFu))}))
        return Fail(w, "out of memory");
      s->riff_start_samples = s->written_samples;
    }
  }
  uint8_t size[4];
  PutLe32(size, uint32_t(w->pos - w->movi_start - 8));
  if (!Put(f, w->movi_start + 4, size, 4)) return false;
  if (w->riff_start == 0) {
    const uint32_t n = w->entries.size();
    KepArray<uint8_t> idx1;
    if (!idx1.Resize(8 + 16ull * n)) return Fail(w, "out of memory");
    PutLe32(idx1.data(), FourCC("idx1"));
    PutLe32(idx1.data() + 4, 16 * n);
    for (uint32_t k = 0; k < n; ++k) {
      const Entry& en = w->entries[k];
      uint8_t* e = idx1.data() + 8 + 16 * k;
      const AVISTREAM* s = f->streams[en.stream];
      PutLe32(e, en.palette ? ChunkId(en.stream, "pc") : DataId(s));
      PutLe32(e + 4, en.palette ? kAviIndexNoTime : en.key ? AVI_KEYFRAME : 0);
      PutLe32(e + 8, uint32_t(en.offset - (w->movi_start + 8)));
      PutLe32(e + 12, en.size);
    }
    if (!Put(f, w->pos, idx1.data(), idx1.size())) return false;
    w->pos += idx1.size();
  }
  PutLe32(size, uint32_t(w->pos - w->riff_start - 8));
  if (!Put(f, w->riff_start + 4, size, 4)) return false;
  w->entries.Clear();
  return true;
}

bool OpenAvix(AVIFILE* f) {
  AviWriter* w = f->writer;
  uint8_t h[24];
  PutLe32(h, FourCC("RIFF"));
  PutLe32(h + 4, 16);
  PutLe32(h + 8, FourCC("AVIX"));
  PutLe32(h + 12, FourCC("LIST"));
  PutLe32(h + 16, 4);
  PutLe32(h + 20, FourCC("movi"));
  w->riff_start = w->pos;
  w->movi_start = w->pos + 12;
  if (!Put(f, w->pos, h, 24)) return false;
  w->pos += 24;
  ++f->riff_count;
  return true;
}

// Appends one chunk, starting a new RIFF first when this one would pass the limit.
bool WriteChunk(AVIFILE* f, AVISTREAM* s, uint32_t id, const void* data, uint32_t size, bool key, bool palette) {
  AviWriter* w = f->writer;
  if (w->failed) return FailedBefore(w);
  if (!w->started && !Start(f)) return false;
  const uint64_t chunk = 8 + uint64_t(size) + (size & 1);
  if (!w->entries.empty() && w->pos + chunk - w->riff_start + IndexBytes(f, 1) > g_riff_limit) {
    const bool first = w->riff_start == 0;
    if (first) {
      w->opendml = true;
      for (uint32_t i = 0; i < f->stream_count; ++i)
        if (f->streams[i]->info.type == kStreamVideo) {
          w->first_riff_frames = uint32_t(f->streams[i]->written_samples);
          break;
        }
    }
    if (!CloseRiff(f, true) || !OpenAvix(f)) return false;
  }
  if (!PutChunkHeader(f, w->pos, id, size)) return false;
  if (size && !Put(f, w->pos + 8, data, size)) return false;
  if (size & 1) {
    const uint8_t zero = 0;
    if (!Put(f, w->pos + 8 + size, &zero, 1)) return false;
  }
  if (!w->entries.Push({w->pos, size, uint8_t(s->number), uint8_t(key), uint8_t(palette), 0}))
    return Fail(w, "out of memory");
  w->pos += chunk;
  if (!palette) {
    s->largest_chunk = std::max(s->largest_chunk, size);
    s->written_bytes += size;
    ++s->written_chunks;
  }
  return true;
}

// The header block (hdrl and the JUNK after it) of the finished file.
bool WriteHeaders(AVIFILE* f) {
  AviWriter* w = f->writer;
  const uint32_t used = HeaderBytes(f, false);
  if (uint64_t(used) + 8 > w->header_space) return Fail(w, "the stream headers do not fit the space reserved");
  KepArray<uint8_t> out;
  if (!out.Resize(w->header_space)) return Fail(w, "out of memory");
  std::memset(out.data(), 0, out.size());
  uint8_t* p = out.data();
  auto chunk = [&p](uint32_t id, uint32_t size) {
    PutLe32(p, id);
    PutLe32(p + 4, size);
    p += 8;
  };
  auto list = [&chunk, &p](uint32_t type, uint32_t size) {
    chunk(FourCC("LIST"), size);
    PutLe32(p, type);
    p += 4;
  };
  // Figures of the whole file.
  const AVISTREAM* video = nullptr;
  uint64_t total_bytes = 0;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < f->stream_count; ++i) {
    const AVISTREAM* s = f->streams[i];
    if (!video && s->info.type == kStreamVideo) video = s;
    total_bytes += s->written_bytes;
    largest = std::max(largest, s->largest_chunk);
  }
  uint32_t usec = 0;
  double seconds = 0;
  uint32_t width = 0, height = 0;
  if (video && video->info.rate) {
    usec = uint32_t(std::min(1e6 * video->info.scale / video->info.rate + 0.5, 4294967295.0));
    seconds = double(video->written_samples) * video->info.scale / video->info.rate;
    BitmapHeader h;
    if (AviBitmapFormat(video->format, video->format_size, &h)) {
      width = uint32_t(h.width);
      height = uint32_t(h.height < 0 ? -h.height : h.height);
    }
  }
  const uint32_t video_frames = video ? uint32_t(video->written_samples) : 0;

  PutLe32(p, FourCC("RIFF"));
  p += 8;  // the RIFF size was written when the RIFF closed; it is left as it is
  PutLe32(p, FourCC("AVI "));
  p += 4;
  list(FourCC("hdrl"), used - 20);
  chunk(FourCC("avih"), 56);
  PutLe32(p, usec);
  PutLe32(p + 4, seconds > 0 ? uint32_t(std::min(total_bytes / seconds + 1, 4294967295.0)) : 0);
  PutLe32(p + 12, kAvifHasIndex | (f->stream_count > 1 ? kAvifInterleaved : 0));
  PutLe32(p + 16, w->opendml ? w->first_riff_frames : video_frames);
  PutLe32(p + 20, video ? video->info.initial_frames : 0);
  PutLe32(p + 24, f->stream_count);
  PutLe32(p + 28, largest + 8);
  PutLe32(p + 32, width);
  PutLe32(p + 36, height);
  p += 56;
  for (uint32_t i = 0; i < f->stream_count; ++i) {
    const AVISTREAM* s = f->streams[i];
    const AVISTREAMINFO& in = s->info;
    list(FourCC("strl"), StreamHeaderBytes(s->format_size) - 8);
    chunk(FourCC("strh"), 56);
    PutLe32(p, in.type);
    PutLe32(p + 4, in.handler);
    PutLe32(p + 8, in.flags);
    PutLe16(p + 12, in.priority);
    PutLe16(p + 14, in.language);
    PutLe32(p + 16, in.initial_frames);
    PutLe32(p + 20, in.scale);
    PutLe32(p + 24, in.rate);
    PutLe32(p + 28, 0);
    PutLe32(p + 32, uint32_t(std::min<uint64_t>(s->written_samples, 0xFFFFFFFFu)));
    PutLe32(p + 36, s->largest_chunk);
    PutLe32(p + 40, in.quality);
    PutLe32(p + 44, in.sample_size);
    const bool rect = in.frame_right > in.frame_left && in.frame_bottom > in.frame_top;
    PutLe16(p + 48, uint32_t(rect ? in.frame_left : 0));
    PutLe16(p + 50, uint32_t(rect ? in.frame_top : 0));
    PutLe16(p + 52, uint32_t(rect ? in.frame_right : in.type == kStreamVideo ? int32_t(width) : 0));
    PutLe16(p + 54, uint32_t(rect ? in.frame_bottom : in.type == kStreamVideo ? int32_t(height) : 0));
    p += 56;
    chunk(FourCC("strf"), s->format_size);
    if (s->format_size) std::memcpy(p, s->format, s->format_size);
    p += (s->format_size + 1) & ~1u;
    if (w->opendml) {
      chunk(FourCC("indx"), kSuperIndexBytes);
      PutLe16(p, 4);
      p[2] = 0;
      p[3] = 0;  // index of indexes
      PutLe32(p + 4, s->super_entries.size());
      PutLe32(p + 8, DataId(s));
      for (uint32_t k = 0; k < s->super_entries.size(); ++k) {
        uint8_t* e = p + 24 + 16 * k;
        PutLe64(e, s->super_entries[k].offset);
        PutLe32(e + 8, s->super_entries[k].size);
        PutLe32(e + 12, s->super_entries[k].duration);
      }
    } else {
      chunk(FourCC("JUNK"), kSuperIndexBytes);
    }
    p += kSuperIndexBytes;
    chunk(FourCC("strn"), kNameBytes);
    std::memcpy(p, in.name, std::min<size_t>(strnlen(in.name, sizeof in.name), kNameBytes - 1));
    p += kNameBytes;
  }
  list(FourCC("odml"), 4 + 8 + kDmlhBytes);
  chunk(FourCC("dmlh"), kDmlhBytes);
  PutLe32(p, video_frames);
  p += kDmlhBytes;
  chunk(FourCC("JUNK"), uint32_t(out.data() + out.size() - p - 8));
  return Put(f, 0, out.data(), 4) && Put(f, 8, out.data() + 8, out.size() - 8);
}

}  // namespace

void AVISetRiffLimit(uint64_t bytes) { g_riff_limit = bytes ? bytes : 1ull << 30; }

bool AviWriterCreate(AVIFILE* f, const char* path) {
  AviWriter* w = KepNew<AviWriter>();
  if (!w) return AviFail("Out of memory.");
  f->writer = w;
  std::snprintf(w->path, sizeof w->path, "%s", path);
  f->file = KEPFileCreate(1 << 16, path);
  if (!f->file) return AviFail("Error creating %s.", path);
  f->riff_count = 1;
  return true;
}

void AviWriterFree(AVIFILE* f) {
  KepDelete(f->writer);
  f->writer = nullptr;
}

AVISTREAM* AVIFileCreateStream(AVIFILE* f, const AVISTREAMINFO* info) {
  if (!f || !info) return AviFail("No file or stream information."), nullptr;
  if (!f->writing) return AviFail("The file is not being written."), nullptr;
  if (f->writer->failed) return FailedBefore(f->writer), nullptr;
  if (!info->rate || !info->scale) return AviFail("A stream needs a rate and a scale."), nullptr;
  if (f->stream_count >= (f->writer->started ? kHeaderSlots : kAviMaxStreams))
    return AviFail("No room for another stream in %s.", f->writer->path), nullptr;
  AVISTREAM* s = KepNew<AVISTREAM>();
  if (!s) return AviFail("Out of memory."), nullptr;
  s->kind = AVI_STREAM_WRITE;
  s->file = f;
  s->number = f->stream_count;
  s->info = *info;
  s->info.start = 0;
  s->info.length = 0;
  s->info.name[sizeof s->info.name - 1] = 0;
  f->streams[f->stream_count++] = s;
  s->refs = 1;
  ++f->refs;
  return s;
}

int32_t AviWriteFormat(AVISTREAM* s, int32_t pos, const void* format, int32_t size) {
  AVIFILE* f = s->file;
  const uint8_t* fmt = static_cast<const uint8_t*>(format);
  if (!s->format_locked) {
    if (uint32_t(size) > kAviMaxFormat) return AviFail("The format record is too large."), 0;
    if (f->writer->started && uint32_t(size) > std::max(s->format_size, kSlotFormat))
      return AviFail("The format record no longer fits the headers."), 0;
    uint8_t* copy = static_cast<uint8_t*>(kepmalloc(uint32_t(size)));
    if (!copy) return AviFail("Out of memory."), 0;
    std::memcpy(copy, fmt, size_t(size));
    kepfree(s->format);
    s->format = copy;
    s->format_size = uint32_t(size);
    if (s->info.type == kStreamAudio && uint32_t(size) >= 16) {
      WaveFormat w{};
      std::memcpy(&w, fmt, std::min<size_t>(size_t(size), sizeof w));
      if (w.block_align) s->info.sample_size = w.block_align;
    }
    return 1;
  }
  if (uint32_t(size) == s->format_size && std::memcmp(fmt, s->format, size_t(size)) == 0) return 1;
  // After the first frame only the palette of an 8-bit stream may change.
  BitmapHeader old_h, new_h;
  if (s->info.type != kStreamVideo || !AviBitmapFormat(s->format, s->format_size, &old_h) ||
      !AviBitmapFormat(fmt, uint32_t(size), &new_h) || old_h.bit_count > 8 ||
      std::memcmp(&old_h, &new_h, offsetof(BitmapHeader, colors_used)) != 0)
    return AviFail("The stream's format cannot change after its first sample (pos %d).", pos), 0;
  if (!s->palette_now) {
    s->palette_now = static_cast<uint8_t*>(kepmalloc(1024));
    if (!s->palette_now) return AviFail("Out of memory."), 0;
    AviFormatPalette(s, s->palette_now);
  }
  uint8_t palette[1024];
  AviBitmapPalette(fmt, uint32_t(size), palette);
  if (std::memcmp(palette, s->palette_now, 1024) == 0) return 1;
  uint8_t change[4 + 1024];
  change[0] = 0;  // first entry
  change[1] = 0;  // 256 entries
  change[2] = change[3] = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    change[4 + 4 * i] = palette[4 * i + 2];
    change[5 + 4 * i] = palette[4 * i + 1];
    change[6 + 4 * i] = palette[4 * i];
    change[7 + 4 * i] = 0;
  }
  if (!WriteChunk(f, s, ChunkId(s->number, "pc"), change, sizeof change, false, true)) return 0;
  std::memcpy(s->palette_now, palette, 1024);
  return 1;
}

int32_t AviWriteSamples(AVISTREAM* s, int32_t start, int32_t samples, const void* buffer, int32_t size,
                        uint32_t flags, int32_t* samples_written, int32_t* bytes_written) {
  AVIFILE* f = s->file;
  if (!s->format) return AviFail("The stream's format must be set before its first sample."), 0;
  if (size < 0 || (size > 0 && !buffer)) return AviFail("No sample data."), 0;
  if (start >= 0 && uint64_t(start) < s->written_samples)
    return AviFail("Sample %d was already written; samples can only be appended.", start), 0;
  const bool video = s->info.type == kStreamVideo;
  if (video) {
    // A position further on leaves the frames between as empty chunks (repeats).
    for (uint64_t n = s->written_samples; start >= 0 && n < uint64_t(start); ++n) {
      if (!WriteChunk(f, s, DataId(s), nullptr, 0, false, false)) return 0;
      ++s->written_samples;
    }
    if (!WriteChunk(f, s, DataId(s), buffer, uint32_t(size), flags & AVI_KEYFRAME, false)) return 0;
    ++s->written_samples;
    if (samples_written) *samples_written = 1;
  } else {
    if (start >= 0 && uint64_t(start) > s->written_samples)
      return AviFail("Sound samples can only be appended (%d after %llu).", start,
                     static_cast<unsigned long long>(s->written_samples)), 0;
    const uint32_t ss = s->info.sample_size;
    const uint32_t n = ss ? uint32_t(size) / ss : 1;
    if (!size) return 1;
    // Every chunk of sound starts where a player may start: all are key frames.
    if (!WriteChunk(f, s, DataId(s), buffer, uint32_t(size), true, false)) return 0;
    s->written_samples += n;
    if (samples_written) *samples_written = int32_t(n);
  }
  s->format_locked = true;
  s->info.length = uint32_t(std::min<uint64_t>(s->written_samples, 0xFFFFFFFFu));
  if (bytes_written) *bytes_written = size;
  return 1;
}

bool AviWriterFinish(AVIFILE* f) {
  AviWriter* w = f->writer;
  if (w->failed) return FailedBefore(w);
  bool ok = true;
  if (!w->started) ok = Start(f);
  if (ok) ok = CloseRiff(f, w->opendml);
  if (ok) ok = WriteHeaders(f);
  if (ok) {
    KEPFileFlush(f->file, 0);
    if (f->file->write_error) ok = Fail(w, "writing failed (is the disk full?)");
  }
  return ok;
}

}  // namespace vell
