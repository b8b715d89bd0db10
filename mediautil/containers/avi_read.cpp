// AVI layer, reading: the RIFF structure, the stream headers, the indices (OpenDML, idx1,
// or a scan of the movi lists) and sample reads.
//
// Every size a file declares is checked against the file before it is used: chunks are
// clamped to their parent, index entries to what the index chunk holds, and the number of
// index entries to what the file could hold (each chunk takes at least 8 bytes), so a
// damaged file costs at most time and memory in proportion to its size.
#include <algorithm>
#include <cstring>

#include "mediautil/containers/avi_internal.h"

namespace vell {

namespace {

// Parses an AVI file into its streams and a per-stream chunk index, then reads samples back
// through that index. AviParse walks the first RIFF and any AVIX RIFFs after it with ReadChunk,
// filling the file and stream headers and a Layout of movi lists and the idx1 position. It then
// builds each stream's chunks from the OpenDML indices, else from idx1, else by scanning the movi
// lists, clearing partial results between attempts. FinishStream derives each stream's sample
// size, sample count, length and rate from the chunks found. AVIStreamRead maps a sample number
// onto those chunks, and the palette helpers rebuild an 8-bit picture's palette from the format
// record and the palette-change chunks recorded while indexing.
constexpr uint32_t kRiff = FourCC("RIFF");
constexpr uint32_t kList = FourCC("LIST");
constexpr uint32_t kAviType = FourCC("AVI ");
constexpr uint32_t kAvixType = FourCC("AVIX");
constexpr uint32_t kHdrl = FourCC("hdrl");
constexpr uint32_t kMovi = FourCC("movi");
constexpr uint32_t kIdx1 = FourCC("idx1");
constexpr uint32_t kAvih = FourCC("avih");
constexpr uint32_t kStrl = FourCC("strl");
constexpr uint32_t kStrh = FourCC("strh");
constexpr uint32_t kStrf = FourCC("strf");
constexpr uint32_t kStrn = FourCC("strn");
constexpr uint32_t kIndx = FourCC("indx");
constexpr uint32_t kOdml = FourCC("odml");
constexpr uint32_t kDmlh = FourCC("dmlh");
constexpr uint32_t kRec = FourCC("rec ");

// Two-character chunk kinds ("00dc": stream 0, kind "dc").
constexpr uint32_t kKindPalette = 'p' | 'c' << 8;
// Compared with the upper half of a chunk id (the kind of "##ix") and, in ReadOpenDmlIndex, with
// either half, so both "ix##" and "##ix" count as standard index chunks.
constexpr uint32_t kKindIndex = 'i' | 'x' << 8;

// OpenDML index types.
constexpr uint8_t kIndexOfIndexes = 0;
constexpr uint8_t kIndexOfChunks = 1;

// One chunk header as ReadChunk decodes it; data, end and next are file positions.
struct Chunk {
  uint32_t id, size;
  uint32_t list_type;  // the first four data bytes (LIST and RIFF types)
  uint64_t data;       // first data byte
  uint64_t end;        // end of the data, clamped to the enclosing limit
  uint64_t next;       // where the next chunk starts (data, size, padding; not clamped)
};

// The chunk header at pos, inside [pos, limit); false when none fits.
bool ReadChunk(AVIFILE* f, uint64_t pos, uint64_t limit, Chunk* c) {
  // pos > limit is tested first so limit - pos cannot wrap; a chunk needs its 8 header bytes
  // inside the limit.
  if (pos > limit || limit - pos < 8) return false;
  uint8_t h[12];
  // The list type is read only when 12 bytes fit; a bare 8-byte header at the very end gets
  // list_type 0.
  const uint32_t n = limit - pos >= 12 ? 12 : 8;
  if (!AviReadAt(f, pos, h, n)) return false;
  c->id = Le32(h);
  c->size = Le32(h + 4);
  c->list_type = n == 12 ? Le32(h + 8) : 0;
  c->data = pos + 8;
  // Example: a chunk at 100 with size 50 under limit 120 gives data 108 and end 120 (clamped),
  // while next stays 158.
  c->end = std::min(c->data + c->size, limit);
  // An odd size is followed by one padding byte, so size 5 with data at 108 gives next 114.
  c->next = c->data + c->size + (c->size & 1);
  return true;
}

// True when all four bytes are printable ASCII; ScanMovi takes anything else as the start of
// damaged data.
bool Printable(uint32_t id) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = uint8_t(id >> (8 * i));
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// "##xy": the stream number and the kind "xy"; false for other chunk ids.
bool StreamChunk(uint32_t id, uint32_t* stream, uint32_t* kind) {
  // Only the two low bytes (the first two characters in the file) must be digits, so streams run 0
  // to 99; "01wb" gives stream 1 and kind 'w' | 'b' << 8.
  const uint8_t a = uint8_t(id), b = uint8_t(id >> 8);
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  *stream = uint32_t(a - '0') * 10 + uint32_t(b - '0');
  *kind = id >> 16;
  return true;
}

// The chunk range of one movi list, starting after its "movi" word and ending at the list's
// clamped end.
struct MoviList {
  uint64_t start;  // first chunk
  uint64_t end;
};

// What WalkRiff gathers over all RIFFs for the index builders; has_hdrl and has_idx1 make sure
// only the first hdrl and the first idx1 are taken.
struct Layout {
  KepArray<MoviList> movi;
  uint64_t movi_base = 0;  // position of the first movi list's "movi" (idx1 offsets count from it)
  uint64_t idx1_offset = 0;
  uint64_t idx1_size = 0;
  bool has_idx1 = false;
  bool has_hdrl = false;
};

void ParseMainHeader(AVIFILE* f, const Chunk& c) {
  uint8_t h[56] = {};
  // At most the 56 header bytes are read; a shorter avih leaves the rest of h zero, so its missing
  // fields read as 0.
  const uint32_t n = uint32_t(std::min<uint64_t>(c.end - c.data, sizeof h));
  if (!AviReadAt(f, c.data, h, n)) return;
  f->usec_per_frame = Le32(h);
  f->max_bytes_per_sec = Le32(h + 4);
  f->flags = Le32(h + 12);
  f->total_frames = Le32(h + 16);
  f->initial_frames = Le32(h + 20);
  f->suggested_buffer_size = Le32(h + 28);
  f->width = Le32(h + 32);
  f->height = Le32(h + 36);
}

bool ParseStreamList(AVIFILE* f, uint64_t pos, uint64_t end) {
  if (f->stream_count >= kAviMaxStreams) return true;  // chunk numbers stop at 99
  AVISTREAM* s = KepNew<AVISTREAM>();
  if (!s) return AviFail("Out of memory.");
  s->file = f;
  s->number = f->stream_count;
  // The stream is counted before its chunks are read, so a strl list that holds no strh still adds
  // a stream.
  f->streams[f->stream_count++] = s;
  Chunk c;
  for (; ReadChunk(f, pos, end, &c); pos = c.next) {
    const uint64_t size = c.end - c.data;
    if (c.id == kStrh) {
      uint8_t h[64] = {};
      if (!AviReadAt(f, c.data, h, uint32_t(std::min<uint64_t>(size, sizeof h)))) continue;
      AVISTREAMINFO& i = s->info;
      i.type = Le32(h);
      i.handler = Le32(h + 4);
      i.flags = Le32(h + 8);
      i.priority = uint16_t(Le16(h + 12));
      i.language = uint16_t(Le16(h + 14));
      i.initial_frames = Le32(h + 16);
      i.scale = Le32(h + 20);
      i.rate = Le32(h + 24);
      i.start = Le32(h + 28);
      i.length = Le32(h + 32);
      i.suggested_buffer_size = Le32(h + 36);
      i.quality = Le32(h + 40);
      i.sample_size = Le32(h + 44);
      i.frame_left = int16_t(Le16(h + 48));
      i.frame_top = int16_t(Le16(h + 50));
      i.frame_right = int16_t(Le16(h + 52));
      i.frame_bottom = int16_t(Le16(h + 54));
    } else if (c.id == kStrf && !s->format && size > 0 && size <= kAviMaxFormat) {
      s->format = static_cast<uint8_t*>(kepmalloc(uint32_t(size)));
      if (!s->format) return AviFail("Out of memory.");
      // A failed read drops the buffer so format stays null and a later strf in the same list may
      // still be taken.
      if (!AviReadAt(f, c.data, s->format, uint32_t(size))) {
        kepfree(s->format);
        s->format = nullptr;
        continue;
      }
      s->format_size = uint32_t(size);
    } else if (c.id == kStrn) {
      // One byte is left for the terminator, so longer names are cut to fit.
      const uint32_t n = uint32_t(std::min<uint64_t>(size, sizeof s->info.name - 1));
      if (AviReadAt(f, c.data, s->info.name, n)) s->info.name[n] = 0;
    } else if (c.id == kIndx && size >= 24) {
      // Only where indx lies is noted here; its entries are read by ReadOpenDmlIndex once every
      // stream header is known.
      s->has_super_index = true;
      s->super_index_offset = c.data;
      s->super_index_size = uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu));
    }
  }
  return true;
}

bool ParseHeaderList(AVIFILE* f, uint64_t pos, uint64_t end) {
  Chunk c;
  for (; ReadChunk(f, pos, end, &c); pos = c.next) {
    if (c.id == kAvih) {
      ParseMainHeader(f, c);
    } else if (c.id == kList && c.list_type == kStrl) {
      // c.data + 4 skips the list type; a strl failure (out of memory) ends the whole parse.
      if (!ParseStreamList(f, c.data + 4, c.end)) return false;
    } else if (c.id == kList && c.list_type == kOdml) {
      Chunk d;
      for (uint64_t p = c.data + 4; ReadChunk(f, p, c.end, &d); p = d.next) {
        uint8_t total[4];
        // Only the first four bytes of dmlh, the total frame count, are used; a later dmlh
        // overwrites an earlier one.
        if (d.id == kDmlh && d.end - d.data >= 4 && AviReadAt(f, d.data, total, 4)) {
          f->odml_frames = Le32(total);
          f->has_odml_header = true;
        }
      }
    }
  }
  return true;
}

// The children of one RIFF chunk: headers (first RIFF only), movi lists and idx1.
bool WalkRiff(AVIFILE* f, const Chunk& riff, Layout* layout, bool first) {
  Chunk c;
  for (uint64_t pos = riff.data + 4; ReadChunk(f, pos, riff.end, &c); pos = c.next) {
    // Headers and idx1 are taken from the first RIFF only; AVIX RIFFs are walked just for their
    // movi lists.
    if (c.id == kList && c.list_type == kHdrl && first && !layout->has_hdrl) {
      layout->has_hdrl = true;
      if (!ParseHeaderList(f, c.data + 4, c.end)) return false;
    } else if (c.id == kList && c.list_type == kMovi && c.end - c.data >= 4) {
      // movi_base is the data start of the first movi list, where its "movi" word lies.
      if (layout->movi.empty()) layout->movi_base = c.data;
      if (!layout->movi.Push({c.data + 4, c.end})) return AviFail("Out of memory.");
    } else if (c.id == kIdx1 && first && !layout->has_idx1) {
      layout->has_idx1 = true;
      layout->idx1_offset = c.data;
      layout->idx1_size = c.end - c.data;
    }
  }
  return true;
}

// Drops the chunks and palette changes of a failed index attempt so the next source starts from
// empty.
void ClearIndices(AVIFILE* f) {
  for (uint32_t i = 0; i < f->stream_count; ++i) {
    f->streams[i]->chunks.Release();
    f->streams[i]->palette_changes.Release();
  }
}

// Palette-change chunks ("##pc") go to palette_changes, tagged with the count of data chunks seen
// so far, which is the frame they come before; all other kinds become data chunks. Returns false
// after AviFail when a push fails.
bool AddChunk(AVIFILE* f, uint32_t stream, uint32_t kind, uint64_t offset, uint32_t size, uint32_t flags) {
  AVISTREAM* s = f->streams[stream];
  if (kind == kKindPalette)
    return s->palette_changes.Push({offset, size, s->chunks.size()}) || AviFail("Out of memory.");
  return s->chunks.Push({offset, size, flags}) || AviFail("Out of memory.");
}

// A standard index (AVI_INDEX_OF_CHUNKS) or, at depth 0, an index of such indices, whose
// data (header included) lies at [offset, offset + size). `budget` is the number of index
// entries the file can still hold.
bool ReadOpenDmlIndex(AVIFILE* f, AVISTREAM* s, uint64_t offset, uint64_t size, int depth, uint64_t* budget) {
  uint8_t h[24];
  if (size < 24 || !AviReadAt(f, offset, h, 24)) return false;
  // Bytes 0-1 give the longs per entry, byte 3 the index type and bytes 4-7 the entry count.
  const uint32_t longs = Le16(h);
  const uint8_t type = h[3];
  uint64_t entries = Le32(h + 4);
  KepArray<uint8_t> block;
  constexpr uint32_t kBlockEntries = 4096;
  // An index of indices is followed only at depth 0, so one that points at another index of
  // indices fails instead of recursing.
  if (type == kIndexOfIndexes && depth == 0) {
    if (longs != 4) return false;
    // The count is clamped to what size holds; each entry is 16 bytes and only its first 8, the
    // position of a standard index chunk, are used.
    entries = std::min<uint64_t>(entries, (size - 24) / 16);
    // Entries are read 4096 at a time, so memory stays bounded whatever count the file declares.
    if (!block.Resize(uint64_t(kBlockEntries) * 16)) return AviFail("Out of memory.");
    for (uint64_t i = 0; i < entries; i += kBlockEntries) {
      const uint32_t n = uint32_t(std::min<uint64_t>(kBlockEntries, entries - i));
      if (!AviReadAt(f, offset + 24 + i * 16, block.data(), n * 16)) return false;
      for (uint32_t k = 0; k < n; ++k) {
        Chunk ix;
        if (!ReadChunk(f, Le64(block.data() + 16 * k), f->file_size, &ix)) return false;
        if ((ix.id & 0xFFFF) != kKindIndex && (ix.id >> 16) != kKindIndex) return false;
        // The child's range excludes its 8-byte header; any failing child fails the whole OpenDML
        // attempt.
        if (!ReadOpenDmlIndex(f, s, ix.data, ix.end - ix.data, depth + 1, budget)) return false;
      }
    }
    return true;
  }
  // A standard index entry needs at least two longs, offset and size; extra longs are stepped over
  // through entry_size.
  if (type != kIndexOfChunks || longs < 2) return false;
  const uint64_t base = Le64(h + 12);
  const uint32_t entry_size = longs * 4;
  entries = std::min<uint64_t>(entries, (size - 24) / entry_size);
  // The budget is shared by every stream and depth; a 1 MB file allows 131073 entries in total
  // (1048576 / 8 + 1), so a file declaring more fails before anything is reserved.
  if (entries > *budget) return false;
  *budget -= entries;
  if (!s->chunks.Reserve(uint64_t(s->chunks.size()) + entries)) return AviFail("Out of memory.");
  if (!block.Resize(uint64_t(kBlockEntries) * entry_size)) return AviFail("Out of memory.");
  for (uint64_t i = 0; i < entries; i += kBlockEntries) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kBlockEntries, entries - i));
    if (!AviReadAt(f, offset + 24 + i * entry_size, block.data(), n * entry_size)) return false;
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* e = block.data() + k * entry_size;
      const uint32_t raw = Le32(e + 4);
      // Bit 31 of the size marks a chunk that is not a key frame, and base plus the entry offset
      // points at the chunk data; raw 0x80000400 gives size 1024 and flags 0.
      s->chunks.Push({base + Le32(e), raw & 0x7FFFFFFFu, (raw & 0x80000000u) ? 0u : AVI_KEYFRAME});
    }
  }
  return true;
}

// Succeeds only when every stream has an indx and each reads; one stream without it sends AviParse
// on to idx1.
bool BuildFromOpenDml(AVIFILE* f) {
  uint64_t budget = f->file_size / 8 + 1;
  for (uint32_t i = 0; i < f->stream_count; ++i) {
    AVISTREAM* s = f->streams[i];
    if (!s->has_super_index) return false;
    if (!ReadOpenDmlIndex(f, s, s->super_index_offset, s->super_index_size, 0, &budget)) return false;
  }
  return true;
}

bool BuildFromIdx1(AVIFILE* f, const Layout& layout) {
  // Each idx1 entry is 16 bytes: id, flags, offset and size.
  const uint64_t entries = layout.idx1_size / 16;
  if (!entries || layout.movi.empty()) return false;
  constexpr uint32_t kBlockEntries = 4096;
  KepArray<uint8_t> block;
  if (!block.Resize(uint64_t(kBlockEntries) * 16)) return AviFail("Out of memory.");
  // Offsets count from the "movi" of the first movi list, or in some files from the start
  // of the file: the first data chunk's header tells which.
  uint64_t base = layout.movi_base;
  bool base_known = false;
  bool added = false;
  for (uint64_t i = 0; i < entries; i += kBlockEntries) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kBlockEntries, entries - i));
    if (!AviReadAt(f, layout.idx1_offset + i * 16, block.data(), n * 16)) return false;
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* e = block.data() + 16 * k;
      const uint32_t id = Le32(e), flags = Le32(e + 4), offset = Le32(e + 8), size = Le32(e + 12);
      uint32_t stream, kind;
      // Skipped: list entries, ids not of the form "##xy", streams past those parsed, and index
      // chunks.
      if ((flags & kAviIndexList) || !StreamChunk(id, &stream, &kind) || stream >= f->stream_count ||
          kind == kKindIndex)
        continue;
      // The base is settled once, from the first usable entry: when its id is not found at
      // movi_base + offset but is found at offset itself, offsets count from the file start.
      if (!base_known) {
        uint8_t at[4];
        if (!(AviReadAt(f, layout.movi_base + offset, at, 4) && Le32(at) == id) && AviReadAt(f, offset, at, 4) &&
            Le32(at) == id)
          base = 0;
        base_known = true;
      }
      // + 8 skips the chunk header so the offset points at data, as OpenDML entries do; only the
      // key frame bit of flags is kept.
      if (!AddChunk(f, stream, kind, base + offset + 8, size, flags & AVI_KEYFRAME)) return false;
      added = true;
    }
  }
  // An idx1 with no usable entry counts as a failure, so AviParse falls back to a scan.
  return added;
}

// Every data chunk found is marked a key frame, since no index says otherwise.
bool ScanMovi(AVIFILE* f, const Layout& layout) {
  for (uint32_t m = 0; m < layout.movi.size(); ++m) {
    const MoviList& movi = layout.movi[m];
    Chunk c;
    for (uint64_t pos = movi.start; ReadChunk(f, pos, movi.end, &c);) {
      if (c.id == kList) {
        // Chunks of a "rec " list are read in place; other lists are skipped.
        pos = c.list_type == kRec && c.size >= 4 ? c.data + 4 : c.next;
        continue;
      }
      uint32_t stream, kind;
      if (StreamChunk(c.id, &stream, &kind) && stream < f->stream_count && kind != kKindIndex) {
        if (c.data + c.size > f->file_size) break;  // cut off: the file ends inside this chunk
        if (!AddChunk(f, stream, kind, c.data, c.size, AVI_KEYFRAME)) return false;
      } else if (!Printable(c.id)) {
        break;  // not a chunk: the rest of this list is damaged
      }
      pos = c.next;
    }
  }
  return true;
}

// The PCM subformat of WAVE_FORMAT_EXTENSIBLE (its first two bytes are the format tag).
constexpr uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Sound streams: PCM stored as WAVE_FORMAT_EXTENSIBLE becomes a plain PCM record.
void NormaliseSoundFormat(AVISTREAM* s) {
  // 40 bytes is an extensible record: the 18-byte base plus 22 extra bytes.
  if (s->format_size < 40) return;
  WaveFormat w;
  std::memcpy(&w, s->format, sizeof w);
  if (w.format_tag != kWaveExtensible || w.extra_size < 22) return;
  // The subformat starts at byte 24, after the base (18), valid bits (2) and channel mask (4).
  if (std::memcmp(s->format + 24, kPcmSubformat, 16) != 0) return;
  const uint32_t valid_bits = Le16(s->format + 18);
  // A record whose valid bits are set and differ from bits_per_sample stays extensible, since
  // plain PCM cannot express that.
  if (valid_bits && valid_bits != w.bits_per_sample) return;
  w.format_tag = kWavePcm;
  w.extra_size = 0;
  std::memcpy(s->format, &w, sizeof w);
  // format_size shrinks to the plain record; the buffer itself is kept.
  s->format_size = sizeof w;
  s->extensible_pcm = true;
}

// Runs after indexing; sets the sample size and count that AVIStreamRead relies on and fills info
// fields the file left empty.
bool FinishStream(AVIFILE* f, AVISTREAM* s) {
  AVISTREAMINFO& info = s->info;
  info.format_change_count = s->palette_changes.size();
  s->sample_size = 0;
  WaveFormat w{};
  const bool sound = info.type == kStreamAudio && s->format_size >= 16;
  if (sound) {
    NormaliseSoundFormat(s);
    std::memcpy(&w, s->format, std::min<uint32_t>(s->format_size, sizeof w));
    // A record shorter than WaveFormat has no extra_size from the file, so it is forced to 0.
    if (s->format_size < sizeof w) w.extra_size = 0;
    s->sample_size = info.sample_size;
    // For PCM the block alignment wins over strh's sample size; 16-bit stereo with block_align 4
    // gives 4 bytes per sample.
    if (w.format_tag == kWavePcm && w.block_align) s->sample_size = w.block_align;
  }
  uint32_t largest = 0;
  for (uint32_t k = 0; k < s->chunks.size(); ++k) largest = std::max(largest, s->chunks[k].size);
  // chunk_first[k] is the number of the first sample in chunk k; chunks of 4000, 4002 and 2000
  // bytes with sample size 4 give 0, 1000 and 2000, and 2500 samples in all (2 stray bytes
  // dropped).
  if (s->sample_size) {
    if (!s->chunk_first.Resize(s->chunks.size())) return AviFail("Out of memory.");
    uint64_t total = 0;
    for (uint32_t k = 0; k < s->chunks.size(); ++k) {
      s->chunk_first[k] = total;
      total += s->chunks[k].size / s->sample_size;
    }
    s->sample_count = total;
  } else {
    // Without a fixed sample size each chunk is one sample.
    s->sample_count = s->chunks.size();
  }
  info.sample_size = s->sample_size;
  // length is capped so that start + length stays within 0x7FFFFFFF.
  const uint64_t room = 0x7FFFFFFFu - std::min<uint32_t>(info.start, 0x7FFFFFFFu);
  info.length = uint32_t(std::min<uint64_t>(s->sample_count, room));
  if (info.suggested_buffer_size < largest) info.suggested_buffer_size = largest;
  // A stream without a usable rate takes one from the other headers.
  if (!info.rate || !info.scale) {
    if (sound && w.samples_per_sec) {
      info.rate = w.samples_per_sec;
      info.scale = 1;
    } else if (info.type == kStreamVideo && f->usec_per_frame) {
      info.rate = 1000000;
      info.scale = f->usec_per_frame;
    } else {
      // With no rate anywhere, 15 samples per second is assumed.
      info.rate = 15;
      info.scale = 1;
    }
  }
  return true;
}

}  // namespace

bool AviParse(AVIFILE* f) {
  const char* name = f->file->name;
  Chunk riff;
  if (!ReadChunk(f, 0, f->file_size, &riff) || riff.id != kRiff || riff.list_type != kAviType)
    return AviFail("%s is not an AVI file.", name);
  // A RIFF size too small to hold the type (left 0 by a writer that never finished)
  // stands for the whole file.
  if (riff.size < 4) {
    riff.end = f->file_size;
    riff.next = f->file_size;
  }
  Layout layout;
  if (!WalkRiff(f, riff, &layout, true)) return false;
  // Counts the first RIFF; each AVIX RIFF walked below adds one.
  f->riff_count = 1;
  Chunk c;
  // Only AVIX RIFFs that follow one another right after the first are walked; the first chunk of
  // another kind ends the walk.
  for (uint64_t pos = riff.next; ReadChunk(f, pos, f->file_size, &c) && c.id == kRiff && c.list_type == kAvixType;
       pos = c.next) {
    ++f->riff_count;
    if (!WalkRiff(f, c, &layout, false)) return false;
  }
  if (!layout.has_hdrl || f->stream_count == 0) return AviFail("%s has no stream headers.", name);
  if (layout.movi.empty()) return AviFail("%s has no movie data (movi list).", name);

  // Sources are tried in order: OpenDML, idx1, scan; index_kind records which one the chunks came
  // from.
  f->index_kind = AVI_INDEX_OPENDML;
  if (!BuildFromOpenDml(f)) {
    ClearIndices(f);
    f->index_kind = AVI_INDEX_IDX1;
    // idx1 covers only the first RIFF: files that go on in AVIX chunks are scanned.
    if (!(layout.has_idx1 && f->riff_count == 1 && BuildFromIdx1(f, layout))) {
      ClearIndices(f);
      f->index_kind = AVI_INDEX_SCANNED;
      if (!ScanMovi(f, layout)) return false;
    }
  }
  for (uint32_t i = 0; i < f->stream_count; ++i)
    if (!FinishStream(f, f->streams[i])) return false;
  return true;
}

// Accepts the header only when its header_size lies within the record and the picture size is
// positive and within the limits; a negative height (a top-down picture) counts by its absolute
// value.
bool AviBitmapFormat(const uint8_t* format, uint32_t size, BitmapHeader* h) {
  if (!format || size < sizeof *h) return false;
  std::memcpy(h, format, sizeof *h);
  if (h->header_size < sizeof *h || h->header_size > size) return false;
  // Widening to 64 bits before negating keeps INT32_MIN from overflowing.
  const int64_t height = h->height < 0 ? -int64_t(h->height) : h->height;
  return h->width > 0 && height > 0 && uint32_t(h->width) <= kAviMaxPictureSide && height <= kAviMaxPictureSide &&
         uint64_t(h->width) * uint64_t(height) <= kAviMaxPicturePixels;
}

void AviBitmapPalette(const uint8_t* format, uint32_t size, uint8_t* palette) {
  std::memset(palette, 0, 1024);
  BitmapHeader h;
  if (!AviBitmapFormat(format, size, &h) || h.bit_count > 8) return;
  // colors_used capped at 256, or 2 to the bit_count when it is 0; bit_count 4 gives 16, then the
  // count is cut to the whole entries after the header.
  uint32_t colors = h.colors_used ? std::min<uint32_t>(h.colors_used, 256) : 1u << h.bit_count;
  colors = std::min<uint32_t>(colors, (size - h.header_size) / 4);
  std::memcpy(palette, format + h.header_size, colors * 4);
  // The fourth byte of each entry is cleared.
  for (uint32_t i = 0; i < colors; ++i) palette[4 * i + 3] = 0;
}

void AviFormatPalette(const AVISTREAM* s, uint8_t* palette) { AviBitmapPalette(s->format, s->format_size, palette); }

// Applies in order every palette change that takes effect at or before frame; *applied counts
// those already applied, so a caller moving forward applies each one once.
bool AviApplyPaletteChanges(AVISTREAM* s, uint32_t frame, uint8_t* palette, uint32_t* applied) {
  while (*applied < s->palette_changes.size() && s->palette_changes[*applied].frame <= frame) {
    const AviPaletteChange& change = s->palette_changes[(*applied)++];
    // One change holds at most a few records of 256 entries.
    uint8_t data[4 * (4 + 256 * 4)];
    const uint32_t size = std::min<uint32_t>(change.size, sizeof data);
    if (!AviReadAt(s->file, change.offset, data, size)) return AviFail("A palette change lies outside the file.");
    for (uint32_t at = 0; at + 4 <= size;) {
      // Each record: first entry, count (0 means 256), two bytes unused, then count 4-byte
      // entries.
      const uint32_t first = data[at], count = data[at + 1] ? data[at + 1] : 256;
      at += 4;
      for (uint32_t i = 0; i < count && at + 4 <= size; ++i, at += 4) {
        // Entries past index 255 are skipped but still used up.
        if (first + i >= 256) continue;
        uint8_t* p = palette + 4 * (first + i);
        p[0] = data[at + 2];  // the change lists red, green, blue
        p[1] = data[at + 1];
        p[2] = data[at];
        p[3] = 0;
      }
    }
  }
  return true;
}

// Returns 1 on success and 0 after AviFail; a null buffer only reports the bytes and samples a
// read would give.
int32_t AVIStreamRead(AVISTREAM* s, int32_t start, int32_t samples, void* buffer, int32_t buffer_size,
                      int32_t* bytes, int32_t* samples_read) {
  if (bytes) *bytes = 0;
  if (samples_read) *samples_read = 0;
  if (!s) return AviFail("No stream."), 0;
  if (s->kind != AVI_STREAM_READ) return AviFail("The stream is not being read."), 0;
  // start is in stream time; subtracting info.start gives the chunk or sample index.
  const int64_t first = int64_t(start) - int64_t(s->info.start);
  if (first < 0 || uint64_t(first) >= s->sample_count)
    return AviFail("Sample %d is outside the stream.", start), 0;
  AVIFILE* f = s->file;
  if (!s->sample_size) {
    const AviChunk& c = s->chunks[uint32_t(first)];
    if (bytes) *bytes = int32_t(std::min<uint32_t>(c.size, 0x7FFFFFFF));
    if (samples_read) *samples_read = 1;
    if (!buffer) return 1;
    // The whole chunk must fit the buffer; a partial frame is never returned.
    if (buffer_size < 0 || uint32_t(buffer_size) < c.size) return AviFail("The buffer is too small for the sample."), 0;
    if (!AviReadAt(f, c.offset, buffer, c.size)) {
      if (bytes) *bytes = 0;
      if (samples_read) *samples_read = 0;
      return AviFail("The data of sample %d lies outside the file.", start), 0;
    }
    return 1;
  }
  const uint32_t ss = s->sample_size;
  // samples of 0 or less asks for one sample; the request is clipped at the stream's end.
  uint64_t want = std::min<uint64_t>(samples > 0 ? uint64_t(samples) : 1, s->sample_count - uint64_t(first));
  if (!buffer) {
    // Capped so the byte count fits in int32_t.
    want = std::min<uint64_t>(want, 0x7FFFFFFFu / ss);
    if (bytes) *bytes = int32_t(want * ss);
    if (samples_read) *samples_read = int32_t(want);
    return 1;
  }
  // Clipped to whole samples that fit; buffer_size 1023 with sample size 4 allows 255.
  want = std::min<uint64_t>(want, uint64_t(buffer_size > 0 ? buffer_size : 0) / ss);
  if (!want) return AviFail("The buffer is too small for one sample."), 0;
  // The last chunk whose first sample is at or before the wanted one.
  const uint64_t* firsts = s->chunk_first.data();
  // upper_bound finds the first chunk starting after first; the chunk before it holds that sample.
  // chunk_first[0] is 0, so k cannot wrap. With firsts 0, 1000, 2000 and first 1500, k is 1 and
  // skip is 500.
  uint32_t k = uint32_t(std::upper_bound(firsts, firsts + s->chunk_first.size(), uint64_t(first)) - firsts - 1);
  uint64_t skip = uint64_t(first) - firsts[k];
  uint64_t done = 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (done < want && k < s->chunks.size()) {
    const AviChunk& c = s->chunks[k];
    const uint64_t in_chunk = c.size / ss;
    // A chunk holding no more whole samples than skip, such as an empty chunk, is passed over.
    if (skip >= in_chunk) {
      skip -= in_chunk;
      ++k;
      continue;
    }
    const uint64_t take = std::min(in_chunk - skip, want - done);
    // A failed read ends the loop and keeps what was read so far.
    if (!AviReadAt(f, c.offset + skip * ss, out + done * ss, uint32_t(take * ss))) break;
    done += take;
    skip = 0;
    ++k;
  }
  if (!done) return AviFail("The data of sample %d lies outside the file.", start), 0;
  if (bytes) *bytes = int32_t(done * ss);
  if (samples_read) *samples_read = int32_t(done);
  return 1;
}

}  // namespace vell
