// QuickTime and ISO base media files: boxes, tracks, sample tables.
#include "mediautil/containers/qt_movie.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vell {

namespace {

// Upper bound on one box payload that Payload reads whole into memory: 1 << 28 bytes, or 256 MiB.
// Any bigger table fails the open instead of allocating.
constexpr uint64_t kMaxTableBytes = 1u << 28;  // one sample table box

// Position of one box in the file. The loops step with next and read children only within [data,
// end), so a box that overruns its parent still ends at the parent's end.
struct Box {
  uint32_t type;
  uint64_t start;  // of the header
  uint64_t data;   // first payload byte
  uint64_t end;    // end of the payload, clamped to the parent
  uint64_t next;   // where the next box starts (not clamped)
};

// State shared by one open. The movie is filled as it is parsed, and error is the caller's buffer
// that Fail writes to. The two flags mark layouts that are noticed during the walk but only
// rejected after the top-level scan ends.
struct Parser {
  QtMovie* movie;
  char* error;
  size_t error_size;
  bool fragmented = false;
  bool compressed = false;
};

bool Fail(Parser& p, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats the message into the caller's buffer and always returns false, so parsers can write
// `return Fail(...)` to stop every enclosing Children walk.
bool Fail(Parser& p, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(p.error, p.error_size, format, args);
  va_end(args);
  return false;
}

// The box header at pos inside [pos, limit): a size of 0 runs to the limit, 1 means a
// 64-bit size follows. False when no sound header fits.
bool ReadBox(QtMovie* m, uint64_t pos, uint64_t limit, Box* b) {
  // The subtraction form keeps pos + 8 from overflowing. At least the 8-byte short header must fit
  // before the limit.
  if (pos > limit || limit - pos < 8) return false;
  uint8_t h[16];
  if (!QtRead(m, pos, h, 8)) return false;
  uint64_t size = Be32(h);
  uint32_t header = 8;
  b->type = Be32(h + 4);
  if (size == 1) {
    if (limit - pos < 16 || !QtRead(m, pos + 8, h + 8, 8)) return false;
    size = Be64(h + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  // A size smaller than its own header, such as 4, would put data past end, so it counts as a
  // damaged header.
  if (size < header) return false;
  b->start = pos;
  b->data = pos + header;
  // Example: pos 100, limit 150, size 80 gives end 150, clamped, and next 180, not clamped.
  // Children then stops because 180 is past the limit.
  b->end = size > limit - pos ? limit : pos + size;
  // Saturates at the largest value when pos + size would wrap, so the next ReadBox call rejects
  // the position instead of looping back to an earlier offset.
  b->next = size > ~pos ? ~uint64_t(0) : pos + size;
  return true;
}

// The payload of a box, whole (tables), in `out`; false when too large or unreadable.
bool Payload(Parser& p, const Box& b, KepArray<uint8_t>* out) {
  const uint64_t n = b.end - b.data;
  if (n > kMaxTableBytes) return Fail(p, "A table of the movie is too large.");
  if (!out->Resize(n)) return Fail(p, "Out of memory.");
  // The uint32_t cast cannot truncate, because n was already bounded by kMaxTableBytes.
  if (n && !QtRead(p.movie, b.data, out->data(), uint32_t(n))) return Fail(p, "The movie is cut short.");
  return true;
}

// Calls visit(child) for each child box of [from, end); stops quietly at a damaged header.
template <typename Visit>
bool Children(Parser& p, uint64_t from, uint64_t end, Visit visit) {
  Box b;
  // A failed ReadBox ends the loop and still returns true. Only a visit that returns false makes
  // the walk fail.
  for (uint64_t pos = from; ReadBox(p.movie, pos, end, &b); pos = b.next)
    if (!visit(b)) return false;
  return true;
}

void ParseTkhd(Parser& p, const Box& b, QtTrack* t) {
  uint8_t d[96] = {};
  // Reads at most 96 bytes. Missing trailing fields stay zero, so a short box still yields an id
  // and duration when its first 4 bytes are present.
  const uint32_t n = uint32_t(std::min<uint64_t>(b.end - b.data, sizeof d));
  if (n < 4 || !QtRead(p.movie, b.data, d, n)) return;
  // Version 1 widens the times and duration to 64 bits, which shifts every later field. That is
  // why each offset here has two values.
  const bool v1 = d[0] == 1;
  t->id = Be32(d + (v1 ? 20 : 12));
  t->track_duration = v1 ? Be64(d + 28) : Be32(d + 20);
  const uint32_t w = v1 ? 88 : 76;
  if (n >= w + 8) {
    // Width and height are 16.16 fixed point. The shift keeps the integer part, so 640.5 becomes
    // 640.
    t->display_width = Be32(d + w) >> 16;
    t->display_height = Be32(d + w + 4) >> 16;
  }
}

void ParseMdhd(Parser& p, const Box& b, QtTrack* t) {
  uint8_t d[36] = {};
  const uint32_t n = uint32_t(std::min<uint64_t>(b.end - b.data, sizeof d));
  if (n < 4 || !QtRead(p.movie, b.data, d, n)) return;
  const bool v1 = d[0] == 1;
  t->time_scale = Be32(d + (v1 ? 20 : 12));
  t->media_duration = v1 ? Be64(d + 24) : Be32(d + 16);
}

// Only two edit-list shapes are understood: one plain edit, or an empty edit followed by a plain
// one. Any other shape leaves the start times unchanged and sets edits_ignored.
bool ParseElst(Parser& p, const Box& b, QtTrack* t) {
  KepArray<uint8_t> d;
  if (!Payload(p, b, &d)) return false;
  if (d.size() < 8) return true;
  const bool v1 = d[0] == 1;
  const uint32_t entry = v1 ? 20 : 12;
  // The declared count is capped by what the payload holds, so a count larger than the bytes
  // present cannot read past the buffer.
  const uint64_t count = std::min<uint64_t>(Be32(d.data() + 4), (d.size() - 8) / entry);
  struct Edit {
    uint64_t duration;
    int64_t media_time;
    uint32_t rate;
  } e[2] = {};
  for (uint32_t i = 0; i < count && i < 2; ++i) {
    const uint8_t* q = d.data() + 8 + i * entry;
    e[i].duration = v1 ? Be64(q) : Be32(q);
    e[i].media_time = v1 ? int64_t(Be64(q + 8)) : int64_t(int32_t(Be32(q + 4)));
    e[i].rate = Be32(q + (v1 ? 16 : 8));
  }
  constexpr uint32_t kRateOne = 0x10000;
  if (count == 0) return true;
  if (count == 1 && e[0].media_time >= 0 && e[0].rate == kRateOne) {
    t->media_start = uint64_t(e[0].media_time);
  } else if (count == 2 && e[0].media_time == -1 && e[1].media_time >= 0 && e[1].rate == kRateOne) {
    t->movie_start = e[0].duration;
    t->media_start = uint64_t(e[1].media_time);
  } else {
    t->edits_ignored = true;
  }
  return true;
}

// The first sample description.
bool ParseStsd(Parser& p, const Box& b, QtTrack* t) {
  KepArray<uint8_t> d;
  if (!Payload(p, b, &d)) return false;
  if (d.size() < 16) return true;
  // Only the first entry is decoded, even when descriptions counts more than one.
  t->descriptions = Be32(d.data() + 4);
  const uint8_t* e = d.data() + 8;
  const uint64_t size = std::min<uint64_t>(Be32(e), d.size() - 8);
  if (size < 16) return true;
  t->codec = Be32(e + 4);
  // Each field read through these helpers yields 0 when it lies beyond the entry's size, which
  // keeps every fixed offset inside the entry.
  auto u16 = [&](uint32_t at) { return at + 2 <= size ? Be16(e + at) : 0u; };
  auto u32 = [&](uint32_t at) { return at + 4 <= size ? Be32(e + at) : 0u; };
  if (t->handler == kQtHandlerVideo) {
    t->width = u16(32);
    t->height = u16(34);
    t->depth = u16(82);
    return true;
  }
  if (t->handler != kQtHandlerSound) return true;
  t->sound_version = u16(16);
  t->channels = u16(24);
  t->sample_bits = u16(26);
  // The rate is 16.16 fixed point, so 44100 Hz is stored as 44100 << 16.
  t->sample_rate = u32(32) >> 16;
  uint32_t extensions = 36;
  uint32_t flags = 0;
  if (t->sound_version == 1) {
    t->bytes_per_frame = u32(44);
    extensions = 52;
  } else if (t->sound_version == 2) {
    const uint64_t bits = size >= 48 ? Be64(e + 40) : 0;  // the rate as a 64-bit float
    double rate;
    std::memcpy(&rate, &bits, sizeof rate);
    // The range test rejects NaN, values below 1 and values too large for uint32_t before the
    // conversion. A zero rate then disables PCM below.
    t->sample_rate = rate >= 1 && rate < 4294967296.0 ? uint32_t(rate) : 0;
    t->channels = u32(48);
    t->sample_bits = u32(56);
    flags = u32(60);
    const uint32_t frames_per_packet = u32(68);
    // A byte count per frame is only kept when each packet is one frame. Otherwise it falls back
    // to the natural size computed below.
    t->bytes_per_frame = frames_per_packet == 1 ? u32(64) : 0;
    extensions = 72;
  }
  // Extension boxes: 'enda' (directly, or inside 'wave') says whether 'in24' is little-endian.
  bool little = false;
  // Walks the extension boxes that follow the fixed fields. It stops at any size below 8 or past
  // the entry. If more than one 'enda' appears, the last one read decides.
  for (uint64_t at = extensions; at + 8 <= size;) {
    const uint64_t n = Be32(e + at);
    const uint32_t type = Be32(e + at + 4);
    if (n < 8 || n > size - at) break;
    if (type == QtType("enda") && n >= 10) little = Be16(e + at + 8) == 1;
    if (type == QtType("wave")) {
      for (uint64_t w = at + 8; w + 8 <= at + n;) {
        const uint64_t m = Be32(e + w);
        if (m < 8 || m > at + n - w) break;
        if (Be32(e + w + 4) == QtType("enda") && m >= 10) little = Be16(e + w + 8) == 1;
        w += m;
      }
    }
    at += n;
  }
  const uint32_t c = t->codec;
  if (c == QtType("twos") || c == QtType("NONE")) {
    t->pcm = QT_PCM_BIG;
  } else if (c == QtType("sowt")) {
    t->pcm = QT_PCM_LITTLE;
  } else if (c == QtType("raw ") && t->sample_bits == 8) {
    t->pcm = QT_PCM_BIG;
    // 8-bit 'raw ' samples are unsigned. The other codecs here leave pcm_signed at its default.
    t->pcm_signed = false;
  } else if (c == QtType("in24")) {
    t->pcm = little ? QT_PCM_LITTLE : QT_PCM_BIG;
    t->sample_bits = 24;
  } else if (c == QtType("lpcm")) {
    constexpr uint32_t kFloat = 1, kBigEndian = 2, kSigned = 4;
    t->pcm_float = flags & kFloat;
    t->pcm = (flags & kBigEndian) ? QT_PCM_BIG : QT_PCM_LITTLE;
    t->pcm_signed = (flags & kSigned) != 0;
  }
  const uint32_t bits = t->sample_bits;
  // Float samples, bit depths other than 8, 16 or 24, channel counts outside 1 to 16, or a zero
  // rate all turn PCM off, so such tracks are read as packets.
  if (t->pcm_float || (bits != 8 && bits != 16 && bits != 24) || t->channels < 1 || t->channels > 16 ||
      !t->sample_rate)
    t->pcm = QT_PCM_NONE;
  const uint32_t natural = t->channels * (bits / 8);
  // Example: 2 channels of 16 bits gives natural 4. A stored value of 0 or 2 is raised to 4, so
  // each frame covers at least its samples.
  if (t->bytes_per_frame < natural) t->bytes_per_frame = natural;
  return true;
}

bool ParseStts(Parser& p, const Box& b, QtTrack* t) {
  KepArray<uint8_t> d;
  if (!Payload(p, b, &d)) return false;
  if (d.size() < 8) return true;
  // The bytes hold at most (size - 8) / 8 entries, which caps the declared count.
  const uint64_t count = std::min<uint64_t>(Be32(d.data() + 4), (d.size() - 8) / 8);
  if (!t->times.Reserve(count)) return Fail(p, "Out of memory.");
  uint64_t sample = 0, time = 0;
  // Sample numbers stay below 2^32. Each run's count is clamped to what remains, and the loop
  // stops once the range is full.
  for (uint32_t i = 0; i < count && sample < 0xFFFFFFFFu; ++i) {
    const uint32_t n = uint32_t(std::min<uint64_t>(Be32(d.data() + 8 + 8 * i), 0xFFFFFFFFu - sample));
    const uint32_t delta = Be32(d.data() + 12 + 8 * i);
    // Empty runs are dropped so first_sample strictly increases, which the binary searches in
    // QtSampleTime and QtSampleAt rely on.
    if (!n) continue;
    t->times.Push({uint32_t(sample), n, delta, time});
    sample += n;
    // The running time saturates at 2^62 - 1 instead of wrapping, so start_time stays
    // non-decreasing across runs.
    time = std::min<uint64_t>(time + uint64_t(n) * delta, ~uint64_t(0) >> 2);
  }
  return true;
}

bool ParseStsc(Parser& p, const Box& b, QtTrack* t) {
  KepArray<uint8_t> d;
  if (!Payload(p, b, &d)) return false;
  if (d.size() < 8) return true;
  const uint64_t count = std::min<uint64_t>(Be32(d.data() + 4), (d.size() - 8) / 12);
  if (!t->stsc.Reserve(count)) return Fail(p, "Out of memory.");
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* q = d.data() + 8 + 12 * i;
    const QtSampleToChunk run{Be32(q), Be32(q + 4)};
    // Runs must start at increasing chunks; a run out of order ends the table.
    if (run.first_chunk == 0 || (!t->stsc.empty() && run.first_chunk <= t->stsc.back().first_chunk)) break;
    t->stsc.Push(run);
  }
  return true;
}

// Handles both 'stsz' and the compact 'stz2', whose field width comes from the last header byte. A
// non-zero constant size in 'stsz' skips the table, and sample_count then comes from the header
// alone.
bool ParseStsz(Parser& p, const Box& b, QtTrack* t, bool compact) {
  KepArray<uint8_t> d;
  if (!Payload(p, b, &d)) return false;
  if (d.size() < 12) return true;
  const uint32_t count = Be32(d.data() + 8);
  if (!compact) {
    t->constant_size = Be32(d.data() + 4);
    if (t->constant_size) {
      t->sample_count = count;
      return true;
    }
  }
  const uint32_t field = compact ? d[7] : 32;
  if (field != 4 && field != 8 && field != 16 && field != 32) return Fail(p, "A sample size table is damaged.");
  const uint64_t n = std::min<uint64_t>(count, (uint64_t(d.size()) - 12) * 8 / field);
  if (!t->sizes.Resize(n)) return Fail(p, "Out of memory.");
  const uint8_t* q = d.data() + 12;
  for (uint32_t i = 0; i < n; ++i) {
    switch (field) {
      // For 4-bit fields, even samples take the high nibble and odd samples the low one. Sample 0
      // is q[0] >> 4 and sample 1 is q[0] & 15.
      case 4: t->sizes[i] = (q[i / 2] >> (i % 2 ? 0 : 4)) & 15; break;
      case 8: t->sizes[i] = q[i]; break;
      case 16: t->sizes[i] = Be16(q + 2 * i); break;
      default: t->sizes[i] = Be32(q + 4 * i); break;
    }
  }
  t->sample_count = uint32_t(n);
  return true;
}

bool ParseChunkOffsets(Parser& p, const Box& b, QtTrack* t, bool wide) {
  KepArray<uint8_t> d;
  if (!Payload(p, b, &d)) return false;
  if (d.size() < 8) return true;
  const uint32_t entry = wide ? 8 : 4;
  const uint64_t count = std::min<uint64_t>(Be32(d.data() + 4), (d.size() - 8) / entry);
  if (!t->chunk_offsets.Resize(count)) return Fail(p, "Out of memory.");
  for (uint32_t i = 0; i < count; ++i)
    t->chunk_offsets[i] = wide ? Be64(d.data() + 8 + 8 * i) : Be32(d.data() + 8 + 4 * i);
  return true;
}

bool ParseStss(Parser& p, const Box& b, QtTrack* t) {
  KepArray<uint8_t> d;
  if (!Payload(p, b, &d)) return false;
  // The table's presence alone turns on sync checks, even when it is empty. In that case QtIsSync
  // reports no sync samples at all.
  t->has_sync_table = true;
  if (d.size() < 8) return true;
  const uint64_t count = std::min<uint64_t>(Be32(d.data() + 4), (d.size() - 8) / 4);
  if (!t->sync.Resize(count)) return Fail(p, "Out of memory.");
  for (uint32_t i = 0; i < count; ++i) t->sync[i] = Be32(d.data() + 8 + 4 * i);
  // Sorting lets QtIsSync use a binary search. The entries are 1-based sample numbers.
  std::sort(t->sync.data(), t->sync.data() + t->sync.size());
  return true;
}

bool ParseSampleTable(Parser& p, uint64_t from, uint64_t end, QtTrack* t) {
  return Children(p, from, end, [&](const Box& b) {
    switch (b.type) {
      // Any table that fails to load fails the whole open through the Fail error. Unknown boxes
      // are skipped.
      case QtType("stsd"): return ParseStsd(p, b, t);
      case QtType("stts"): return ParseStts(p, b, t);
      case QtType("stsc"): return ParseStsc(p, b, t);
      case QtType("stsz"): return ParseStsz(p, b, t, false);
      case QtType("stz2"): return ParseStsz(p, b, t, true);
      case QtType("stco"): return ParseChunkOffsets(p, b, t, false);
      case QtType("co64"): return ParseChunkOffsets(p, b, t, true);
      case QtType("stss"): return ParseStss(p, b, t);
      default: return true;
    }
  });
}

bool ParseMedia(Parser& p, uint64_t from, uint64_t end, QtTrack* t) {
  // The handler comes before the sample descriptions are read, whatever the box order.
  Children(p, from, end, [&](const Box& b) {
    if (b.type == QtType("hdlr")) {
      uint8_t h[12];
      if (b.end - b.data >= 12 && QtRead(p.movie, b.data, h, 12)) t->handler = Be32(h + 8);
    } else if (b.type == QtType("mdhd")) {
      ParseMdhd(p, b, t);
    }
    return true;
  });
  return Children(p, from, end, [&](const Box& b) {
    if (b.type != QtType("minf")) return true;
    return Children(p, b.data, b.end, [&](const Box& c) {
      return c.type == QtType("stbl") ? ParseSampleTable(p, c.data, c.end, t) : true;
    });
  });
}

// Fills the derived tables: each chunk's first sample, per-sample offsets of tracks whose
// sizes vary; bounds the sample count by the tables and by the file.
bool FinishTrack(Parser& p, QtTrack* t) {
  // Fills chunk_first from the stsc runs, which use 1-based chunk numbers. Example: runs {1,3} and
  // {3,2} over 4 chunks give 0, 3, 6, 8, for a total of 10 samples.
  const uint32_t chunks = t->chunk_offsets.size();
  if (!t->chunk_first.Resize(chunks)) return Fail(p, "Out of memory.");
  uint64_t total = 0;
  uint32_t run = 0;
  for (uint32_t c = 0; c < chunks; ++c) {
    while (run + 1 < t->stsc.size() && t->stsc[run + 1].first_chunk <= c + 1) ++run;
    t->chunk_first[c] = uint32_t(std::min<uint64_t>(total, 0xFFFFFFFFu));
    // Chunks before the first run's first_chunk, or all chunks when stsc is empty, add no samples.
    if (!t->stsc.empty() && t->stsc[run].first_chunk <= c + 1) total += t->stsc[run].samples_per_chunk;
  }
  uint64_t count = std::min<uint64_t>(t->sample_count, total);
  const bool pcm = t->handler == kQtHandlerSound && t->pcm != QT_PCM_NONE;
  const uint64_t unit = pcm ? t->bytes_per_frame : t->constant_size;
  // Each sample takes at least unit bytes, so the file cannot hold more than file_size / unit of
  // them. This bounds counts that would otherwise come only from the tables.
  if (unit) count = std::min<uint64_t>(count, p.movie->file_size / unit);
  t->sample_count = uint32_t(count);
  // Only tracks whose sizes vary need a per-sample offset table. Constant-size and PCM tracks are
  // located by arithmetic in QtSampleSpan.
  if (!pcm && !t->constant_size && t->sample_count) {
    if (!t->sample_offsets.Resize(t->sample_count)) return Fail(p, "Out of memory.");
    uint32_t c = 0;
    uint64_t at = 0;
    for (uint32_t s = 0; s < t->sample_count; ++s) {
      while (c + 1 < chunks && t->chunk_first[c + 1] <= s) ++c;
      // At the first sample of a chunk, the running offset restarts at that chunk's offset. Later
      // samples in the chunk follow contiguously after the sizes before them.
      if (s == t->chunk_first[c]) at = t->chunk_offsets[c];
      t->sample_offsets[s] = at;
      at += t->sizes[s];
    }
  }
  return true;
}

bool ParseTrak(Parser& p, const Box& trak) {
  QtMovie* m = p.movie;
  // Tracks beyond kQtMaxTracks are skipped silently rather than failing the open.
  if (m->track_count >= kQtMaxTracks) return true;
  QtTrack* t = KepNew<QtTrack>();
  if (!t) return Fail(p, "Out of memory.");
  // The track is registered before parsing, so QtMovieClose frees it even when a later step fails.
  m->tracks[m->track_count++] = t;
  // The media box first: the handler decides how the sample descriptions read.
  bool ok = Children(p, trak.data, trak.end, [&](const Box& b) {
    if (b.type == QtType("mdia")) return ParseMedia(p, b.data, b.end, t);
    return true;
  });
  // The second pass reads the header and edit list. It runs only when the media parsed.
  ok = ok && Children(p, trak.data, trak.end, [&](const Box& b) {
    if (b.type == QtType("tkhd")) ParseTkhd(p, b, t);
    if (b.type == QtType("edts")) {
      return Children(p, b.data, b.end, [&](const Box& e) { return e.type == QtType("elst") ? ParseElst(p, e, t) : true; });
    }
    return true;
  });
  return ok && FinishTrack(p, t);
}

bool ParseMoov(Parser& p, const Box& moov) {
  QtMovie* m = p.movie;
  m->moov_offset = moov.start;
  // The size is taken from the clamped end, so it never reaches past the file.
  m->moov_size = moov.end - moov.start;
  return Children(p, moov.data, moov.end, [&](const Box& b) {
    switch (b.type) {
      case QtType("mvhd"): {
        uint8_t d[32] = {};
        const uint32_t n = uint32_t(std::min<uint64_t>(b.end - b.data, sizeof d));
        if (n >= 4 && QtRead(m, b.data, d, n)) {
          const bool v1 = d[0] == 1;
          m->time_scale = Be32(d + (v1 ? 20 : 12));
          m->duration = v1 ? Be64(d + 24) : Be32(d + 16);
        }
        return true;
      }
      case QtType("trak"): return ParseTrak(p, b);
      // 'mvex' and 'cmov' are only flagged here. QtMovieOpen reports them once the top-level scan
      // is done.
      case QtType("mvex"): p.fragmented = true; return true;
      case QtType("cmov"): p.compressed = true; return true;
      default: return true;
    }
  });
}

// Byte order does not matter here, since every one of the four bytes must be printable ASCII.
bool Printable(uint32_t type) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = uint8_t(type >> (8 * i));
    if (c < 32 || c > 126) return false;
  }
  return true;
}

}  // namespace

// Writes the four type bytes, most significant first, as text with '?' for unprintable bytes, plus
// a terminator. out must hold 5 chars.
const char* QtTypeText(uint32_t type, char* out) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = uint8_t(type >> (24 - 8 * i));
    out[i] = c >= 32 && c < 127 ? char(c) : '?';
  }
  out[4] = 0;
  return out;
}

bool QtRead(QtMovie* m, uint64_t offset, void* dst, uint32_t n) {
  // The check keeps offset + n within the file without adding the two, so it cannot overflow.
  if (offset > m->file_size || n > m->file_size - offset) return false;
  KEPFileSetPos(m->file, offset);
  return KEPFileGetNB(m->file, dst, n) == n;
}

QtMovie* QtMovieOpen(const char* path, char* error, size_t error_size) {
  QtMovie* m = KepNew<QtMovie>();
  if (!m) return std::snprintf(error, error_size, "Out of memory."), nullptr;
  Parser p{m, error, error_size};
  m->file = KEPFileOpen(1 << 16, path, KEPFILE_READ);
  bool ok = m->file != nullptr;
  if (!ok) Fail(p, "Error opening %s.", path);
  bool have_moov = false, first = true;
  if (ok) {
    m->file_size = KEPFileSize(m->file);
    Box b;
    for (uint64_t pos = 0; ok && ReadBox(m, pos, m->file_size, &b); pos = b.next) {
      // The first box decides the format. An unprintable type or a RIFF file breaks out with first
      // still true, which later reports that the file is not a movie.
      if (first && (!Printable(b.type) || b.type == QtType("RIFF"))) break;
      first = false;
      if (b.type == QtType("ftyp") && b.end - b.data >= 4) {
        uint8_t brand[4];
        if (QtRead(m, b.data, brand, 4)) m->brand = Be32(brand);
      } else if (b.type == QtType("moov") && !have_moov) {
        have_moov = true;
        ok = ParseMoov(p, b);
      } else if (b.type == QtType("moof") || b.type == QtType("mfra")) {
        p.fragmented = true;
      }
    }
    // The first check runs first: a file with no readable box, or a rejected first box, is
    // reported as not a movie, before any other error.
    if (ok && first) ok = Fail(p, "%s is not a QuickTime or MP4 movie.", path);
    else if (ok && p.fragmented) ok = Fail(p, "%s is a fragmented movie (moof boxes), which is not read.", path);
    else if (ok && p.compressed) ok = Fail(p, "%s has a compressed movie header, which is not read.", path);
    else if (ok && !have_moov) ok = Fail(p, "%s has no movie header (moov box); the file may be cut short.", path);
    else if (ok && !m->track_count) ok = Fail(p, "%s has no tracks.", path);
  }
  if (!ok) {
    // Closing here frees the file and every track registered so far.
    QtMovieClose(m);
    return nullptr;
  }
  return m;
}

void QtMovieClose(QtMovie* m) {
  if (!m) return;
  for (uint32_t i = 0; i < m->track_count; ++i) KepDelete(m->tracks[i]);
  KEPFileClose(m->file);
  KepDelete(m);
}

int32_t QtFindTrack(const QtMovie* m, uint32_t handler, uint32_t n) {
  for (uint32_t i = 0; i < m->track_count; ++i)
    if (m->tracks[i]->handler == handler && n-- == 0) return int32_t(i);
  return -1;
}

bool QtChunkOf(const QtTrack* t, uint32_t sample, uint32_t* chunk, uint32_t* first) {
  if (sample >= t->sample_count || t->chunk_first.empty()) return false;
  const uint32_t* begin = t->chunk_first.data();
  // upper_bound finds the last chunk whose first sample is at or before sample. With chunk_first
  // 0, 3, 3, 6, sample 4 gives chunk 2, skipping the empty chunk 1.
  const uint32_t* at = std::upper_bound(begin, begin + t->chunk_first.size(), sample);
  if (at == begin) return false;
  *chunk = uint32_t(at - begin - 1);
  *first = t->chunk_first[*chunk];
  return true;
}

bool QtSampleSpan(const QtTrack* t, uint32_t sample, uint64_t* offset, uint32_t* size) {
  if (sample >= t->sample_count) return false;
  if (!t->sample_offsets.empty()) {
    *offset = t->sample_offsets[sample];
    *size = t->sizes[sample];
    return true;
  }
  uint32_t chunk, first;
  if (!QtChunkOf(t, sample, &chunk, &first)) return false;
  const bool pcm = t->handler == kQtHandlerSound && t->pcm != QT_PCM_NONE;
  const uint32_t unit = pcm ? t->bytes_per_frame : t->constant_size;
  *offset = t->chunk_offsets[chunk] + uint64_t(sample - first) * unit;
  *size = unit;
  return true;
}

uint64_t QtSampleTime(const QtTrack* t, uint32_t sample) {
  // Without a time table, time equals the sample number.
  if (t->times.empty()) return sample;
  const QtTimeRun* begin = t->times.data();
  const QtTimeRun* end = begin + t->times.size();
  const QtTimeRun* run = std::upper_bound(begin, end, sample, [](uint32_t s, const QtTimeRun& r) { return s < r.first_sample; });
  if (run != begin) --run;
  // Time is the run's start plus whole deltas into the run. With runs {0, n 3, delta 10, start 0}
  // and {3, 2, 20, 30}, sample 4 gives 30 + 1 * 20 = 50.
  return run->start_time + uint64_t(sample - std::min(sample, run->first_sample)) * run->delta;
}

uint32_t QtSampleAt(const QtTrack* t, uint64_t time) {
  if (!t->sample_count) return 0;
  uint64_t sample = time;
  if (!t->times.empty()) {
    const QtTimeRun* begin = t->times.data();
    const QtTimeRun* end = begin + t->times.size();
    const QtTimeRun* run = std::upper_bound(begin, end, time, [](uint64_t v, const QtTimeRun& r) { return v < r.start_time; });
    if (run != begin) --run;
    const uint64_t into = time - std::min(time, run->start_time);
    uint64_t index = run->delta ? into / run->delta : 0;
    // With the runs above, time 25 falls in the first run, and the index is capped at 2 so that
    // sample 2 is returned. Time 45 falls in the second run: 15 / 20 gives index 0, which is
    // sample 3.
    if (run + 1 != end) index = std::min<uint64_t>(index, run->count - 1);  // the next run takes over
    sample = run->first_sample + index;
  }
  // The result is clamped to the last sample, so times past the end map to the final sample.
  return uint32_t(std::min<uint64_t>(sample, t->sample_count - 1));
}

bool QtIsSync(const QtTrack* t, uint32_t sample) {
  if (!t->has_sync_table) return true;
  // The sync table stores 1-based numbers, hence sample + 1 for this 0-based argument.
  return std::binary_search(t->sync.data(), t->sync.data() + t->sync.size(), sample + 1);
}

}  // namespace vell
