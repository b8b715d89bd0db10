// Helpers of the movie container tests: the GStreamer-made fixtures, picture comparison,
// and small builders of RIFF AVI and QuickTime files for the cases no outside tool writes
// (written here from the formats' layouts, independently of the library's writer).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace ctest {

inline std::string Fixture(const std::string& name) {
  return std::string(VELL_SOURCE_DIR) + "/tests/fixtures/containers/" + name;
}

// Frame `index` of a reference file of frames of w x h R, G, B pixels.
inline std::vector<uint8_t> RefFrame(const std::string& name, int index, int w, int h) {
  std::vector<uint8_t> all = vtest::ReadFile(Fixture(name));
  const size_t n = size_t(w) * h * 3;
  if (all.size() < n * (index + 1)) return {};
  return std::vector<uint8_t>(all.begin() + n * index, all.begin() + n * (index + 1));
}

// A packed bottom-up bitmap (40-byte header, palette for 8 bits) as top-down R, G, B.
inline std::vector<uint8_t> DibToRgb(const uint8_t* dib, int* width = nullptr, int* height = nullptr) {
  int32_t w, h;
  uint16_t bits;
  std::memcpy(&w, dib + 4, 4);
  std::memcpy(&h, dib + 8, 4);
  std::memcpy(&bits, dib + 14, 2);
  if (width) *width = w;
  if (height) *height = h;
  const uint8_t* palette = dib + 40;
  const uint8_t* rows = dib + 40 + (bits == 8 ? 1024 : 0);
  const size_t stride = (size_t(w) * bits / 8 + 3) & ~size_t(3);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = rows + stride * size_t(h - 1 - y);
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = bits == 8 ? palette + 4 * row[x] : row + x * (bits / 8);
      uint8_t* d = &rgb[(size_t(y) * w + x) * 3];
      d[0] = p[2];
      d[1] = p[1];
      d[2] = p[0];
    }
  }
  return rgb;
}

inline int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 1000;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// The share of pixels (R, G, B triples) whose channels all lie within `tolerance`.
inline double ShareWithin(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int tolerance) {
  if (a.size() != b.size() || a.empty()) return 0;
  size_t ok = 0;
  for (size_t i = 0; i + 2 < a.size(); i += 3) {
    int m = 0;
    for (int k = 0; k < 3; ++k) m = std::max(m, std::abs(int(a[i + k]) - int(b[i + k])));
    ok += m <= tolerance;
  }
  return double(ok) / double(a.size() / 3);
}

inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * (a[i] - b[i]);
  se /= double(a.size());
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / se);
}

// Byte buffer with little- and big-endian writers and chunk/box nesting.
struct Bytes {
  std::vector<uint8_t> d;
  size_t size() const { return d.size(); }
  void U8(uint32_t v) { d.push_back(uint8_t(v)); }
  void Le16(uint32_t v) { U8(v), U8(v >> 8); }
  void Le32(uint32_t v) { Le16(v), Le16(v >> 16); }
  void Le64(uint64_t v) { Le32(uint32_t(v)), Le32(uint32_t(v >> 32)); }
  void Be16(uint32_t v) { U8(v >> 8), U8(v); }
  void Be32(uint32_t v) { Be16(v >> 16), Be16(v); }
  void Be64(uint64_t v) { Be32(uint32_t(v >> 32)), Be32(uint32_t(v)); }
  void Tag(const char* s) {  // four characters; a shorter text is padded with zeros
    for (int i = 0; i < 4; ++i) U8(*s ? uint8_t(*s++) : 0);
  }
  void Put(const std::vector<uint8_t>& v) { d.insert(d.end(), v.begin(), v.end()); }
  void Zeros(size_t n) { d.insert(d.end(), n, 0); }
  void SetLe32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(v >> (8 * i));
  }
  void SetBe32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(v >> (24 - 8 * i));
  }
  // RIFF chunks: Begin writes the id and a size to fill in; End fills it and pads.
  size_t Begin(const char* id) {
    Tag(id);
    Le32(0);
    return d.size();
  }
  void End(size_t data) {
    SetLe32(data - 4, uint32_t(d.size() - data));
    if ((d.size() - data) & 1) U8(0);
  }
  size_t List(const char* id, const char* type) {
    size_t at = Begin(id);
    Tag(type);
    return at;
  }
  // QuickTime boxes: Box writes a size to fill in and the type; Close fills it.
  size_t Box(const char* type) {
    size_t at = d.size();
    Be32(0);
    Tag(type);
    return at;
  }
  size_t FullBox(const char* type, uint32_t version_flags) {
    size_t at = Box(type);
    Be32(version_flags);
    return at;
  }
  void Close(size_t at) { SetBe32(at, uint32_t(d.size() - at)); }
};

// A bitmap header (and palette or masks) as stored in a video stream's format.
inline std::vector<uint8_t> BitmapFormat(int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                                         const std::vector<uint8_t>& extra = {}, uint32_t colors = 0) {
  Bytes b;
  b.Le32(40);
  b.Le32(uint32_t(w));
  b.Le32(uint32_t(h));
  b.Le16(1);
  b.Le16(bits);
  b.Le32(compression);
  b.Le32(0);
  b.Le32(0);
  b.Le32(0);
  b.Le32(colors);
  b.Le32(0);
  b.Put(extra);
  return b.d;
}

inline uint32_t Code(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

inline std::vector<uint8_t> WaveFormatBytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                                            const std::vector<uint8_t>& extra = {}) {
  Bytes b;
  b.Le16(tag);
  b.Le16(channels);
  b.Le32(rate);
  b.Le32(rate * channels * bits / 8);
  b.Le16(channels * bits / 8);
  b.Le16(bits);
  b.Le16(uint32_t(extra.size()));
  b.Put(extra);
  return b.d;
}

struct TestStream {
  const char* type;  // "vids", "auds"
  const char* handler;
  uint32_t scale, rate, sample_size;
  std::vector<uint8_t> format;
};

struct TestChunk {
  int stream;
  const char* kind;  // "db", "dc", "wb", "pc"
  std::vector<uint8_t> data;
};

enum class Index { kRelative, kAbsolute, kNone };

// A RIFF AVI file with the given streams and chunks (in file order) and an idx1 index.
inline std::vector<uint8_t> BuildAvi(const std::vector<TestStream>& streams, const std::vector<TestChunk>& chunks,
                                     Index index = Index::kRelative, bool rec_lists = false) {
  Bytes b;
  size_t riff = b.List("RIFF", "AVI ");
  size_t hdrl = b.List("LIST", "hdrl");
  size_t avih = b.Begin("avih");
  b.Le32(100000);
  b.Zeros(20);
  b.Le32(uint32_t(streams.size()));
  b.Zeros(28);
  b.End(avih);
  for (const TestStream& s : streams) {
    size_t strl = b.List("LIST", "strl");
    size_t strh = b.Begin("strh");
    b.Tag(s.type);
    b.Tag(s.handler);
    b.Zeros(12);
    b.Le32(s.scale);
    b.Le32(s.rate);
    b.Le32(0);
    b.Le32(0);
    b.Le32(0);
    b.Le32(0xFFFFFFFF);
    b.Le32(s.sample_size);
    b.Zeros(8);
    b.End(strh);
    size_t strf = b.Begin("strf");
    b.Put(s.format);
    b.End(strf);
    b.End(strl);
  }
  b.End(hdrl);
  size_t movi = b.List("LIST", "movi");
  const size_t movi_base = movi;  // offsets count from the "movi" type
  struct Entry {
    std::string id;
    uint32_t flags, offset, size;
  };
  std::vector<Entry> entries;
  size_t rec = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (rec_lists && i % 2 == 0) rec = b.List("LIST", "rec ");
    const TestChunk& c = chunks[i];
    std::string id = std::string(1, char('0' + c.stream / 10)) + char('0' + c.stream % 10) + c.kind;
    size_t at = b.size();
    size_t data = b.Begin(id.c_str());
    b.Put(c.data);
    b.End(data);
    entries.push_back({id, std::string(c.kind) == "pc" ? 0x100u : 0x10u,
                       uint32_t(index == Index::kAbsolute ? at : at - movi_base), uint32_t(c.data.size())});
    if (rec_lists && (i % 2 == 1 || i + 1 == chunks.size())) b.End(rec);
  }
  b.End(movi);
  if (index != Index::kNone) {
    size_t idx1 = b.Begin("idx1");
    for (const Entry& e : entries) {
      b.Tag(e.id.c_str());
      b.Le32(e.flags);
      b.Le32(e.offset);
      b.Le32(e.size);
    }
    b.End(idx1);
  }
  b.End(riff);
  return b.d;
}

// ---- QuickTime / ISO base media movies ----

// A visual sample description entry (format, reserved, data reference, then the fields).
inline std::vector<uint8_t> VideoEntry(const char* codec, uint32_t w, uint32_t h, uint32_t depth) {
  Bytes b;
  size_t at = b.Box(codec);
  b.Zeros(6);
  b.Be16(1);
  b.Zeros(16);  // version, revision, vendor, qualities
  b.Be16(w);
  b.Be16(h);
  b.Be32(0x480000);
  b.Be32(0x480000);
  b.Be32(0);
  b.Be16(1);
  b.Zeros(32);
  b.Be16(depth);
  b.Be16(0xFFFF);
  b.Close(at);
  return b.d;
}

// A sound sample description: version 0 (the classic fields), 1 (with bytes per frame) or
// 2 (64-bit rate, channels, bits, format flags). `extensions` go after the fields.
inline std::vector<uint8_t> SoundEntry(const char* codec, uint32_t version, uint32_t channels, uint32_t bits,
                                       uint32_t rate, uint32_t lpcm_flags = 0,
                                       const std::vector<uint8_t>& extensions = {}) {
  Bytes b;
  size_t at = b.Box(codec);
  b.Zeros(6);
  b.Be16(1);
  b.Be16(version);
  b.Zeros(6);
  const uint32_t frame = channels * bits / 8;
  if (version == 2) {
    b.Be16(3), b.Be16(16), b.Be16(0xFFFE), b.Be16(0), b.Be32(0x10000);
    b.Be32(72);
    double r = rate;
    uint64_t bits64;
    std::memcpy(&bits64, &r, 8);
    b.Be64(bits64);
    b.Be32(channels);
    b.Be32(0x7F000000);
    b.Be32(bits);
    b.Be32(lpcm_flags);
    b.Be32(frame);
    b.Be32(1);
  } else {
    b.Be16(channels), b.Be16(bits), b.Be16(0), b.Be16(0), b.Be32(rate << 16);
    if (version == 1) b.Be32(1), b.Be32(bits / 8), b.Be32(frame), b.Be32(bits / 8);
  }
  b.Put(extensions);
  b.Close(at);
  return b.d;
}

struct MovTrack {
  const char* handler;  // "vide", "soun"
  std::vector<uint8_t> entry;  // the sample description entry
  uint32_t time_scale = 600, delta = 60;  // media units per second and per sample
  std::vector<std::vector<uint8_t>> samples = {};
  uint32_t samples_per_chunk = 1;
  uint32_t display_width = 0, display_height = 0;
  bool constant_size = false;  // stsz with one size for all samples
  bool compact_sizes = false;  // stz2 with 8-bit sizes
  std::vector<std::array<int64_t, 2>> edits = {};  // elst (duration in movie units, media time)
  bool sync_table = false;     // stss listing every other sample
};

struct MovOptions {
  bool moov_first = false;
  bool wide_offsets = false;   // co64
  bool large_mdat = false;     // mdat with a 64-bit size
  bool version1 = false;       // 64-bit mvhd, tkhd, mdhd
  uint32_t movie_scale = 1000;
  const char* brand = "qt  ";
};

inline std::vector<uint8_t> BuildMov(const std::vector<MovTrack>& tracks, const MovOptions& o = {}) {
  // The chunks of every track, track after track, in the media data.
  Bytes mdat_payload;
  std::vector<std::vector<uint64_t>> chunk_at(tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) {
    const MovTrack& tr = tracks[t];
    for (size_t s = 0; s < tr.samples.size(); ++s) {
      if (s % tr.samples_per_chunk == 0) chunk_at[t].push_back(mdat_payload.size());
      mdat_payload.Put(tr.samples[s]);
    }
  }
  auto build_moov = [&](uint64_t data_start) {
    Bytes b;
    size_t moov = b.Box("moov");
    uint64_t movie_duration = 0;
    for (const MovTrack& tr : tracks)
      movie_duration = std::max<uint64_t>(movie_duration, uint64_t(tr.samples.size()) * tr.delta * o.movie_scale / tr.time_scale);
    size_t mvhd = b.FullBox("mvhd", o.version1 ? 0x01000000 : 0);
    if (o.version1) b.Zeros(16), b.Be32(o.movie_scale), b.Be64(movie_duration);
    else b.Zeros(8), b.Be32(o.movie_scale), b.Be32(uint32_t(movie_duration));
    b.Zeros(80);
    b.Close(mvhd);
    for (size_t t = 0; t < tracks.size(); ++t) {
      const MovTrack& tr = tracks[t];
      const uint64_t media_duration = uint64_t(tr.samples.size()) * tr.delta;
      size_t trak = b.Box("trak");
      size_t tkhd = b.FullBox("tkhd", (o.version1 ? 0x01000000 : 0) | 7);
      const uint64_t track_duration = media_duration * o.movie_scale / tr.time_scale;
      if (o.version1) b.Zeros(16), b.Be32(uint32_t(t + 1)), b.Be32(0), b.Be64(track_duration);
      else b.Zeros(8), b.Be32(uint32_t(t + 1)), b.Be32(0), b.Be32(uint32_t(track_duration));
      b.Zeros(52);
      b.Be32(tr.display_width << 16);
      b.Be32(tr.display_height << 16);
      b.Close(tkhd);
      if (!tr.edits.empty()) {
        size_t edts = b.Box("edts");
        size_t elst = b.FullBox("elst", 0);
        b.Be32(uint32_t(tr.edits.size()));
        for (const auto& e : tr.edits) b.Be32(uint32_t(e[0])), b.Be32(uint32_t(int32_t(e[1]))), b.Be32(0x10000);
        b.Close(elst);
        b.Close(edts);
      }
      size_t mdia = b.Box("mdia");
      size_t mdhd = b.FullBox("mdhd", o.version1 ? 0x01000000 : 0);
      if (o.version1) b.Zeros(16), b.Be32(tr.time_scale), b.Be64(media_duration);
      else b.Zeros(8), b.Be32(tr.time_scale), b.Be32(uint32_t(media_duration));
      b.Be32(0);
      b.Close(mdhd);
      size_t hdlr = b.FullBox("hdlr", 0);
      b.Tag("mhlr");
      b.Tag(tr.handler);
      b.Zeros(13);
      b.Close(hdlr);
      size_t minf = b.Box("minf");
      size_t stbl = b.Box("stbl");
      size_t stsd = b.FullBox("stsd", 0);
      b.Be32(1);
      b.Put(tr.entry);
      b.Close(stsd);
      size_t stts = b.FullBox("stts", 0);
      b.Be32(1), b.Be32(uint32_t(tr.samples.size())), b.Be32(tr.delta);
      b.Close(stts);
      size_t stsc = b.FullBox("stsc", 0);
      b.Be32(1), b.Be32(1), b.Be32(tr.samples_per_chunk), b.Be32(1);
      b.Close(stsc);
      if (tr.compact_sizes) {
        size_t stz2 = b.FullBox("stz2", 0);
        b.Zeros(3), b.U8(8), b.Be32(uint32_t(tr.samples.size()));
        for (const auto& smp : tr.samples) b.U8(uint32_t(smp.size()));
        b.Close(stz2);
      } else {
        size_t stsz = b.FullBox("stsz", 0);
        b.Be32(tr.constant_size ? uint32_t(tr.samples[0].size()) : 0), b.Be32(uint32_t(tr.samples.size()));
        if (!tr.constant_size)
          for (const auto& smp : tr.samples) b.Be32(uint32_t(smp.size()));
        b.Close(stsz);
      }
      size_t stco = b.FullBox(o.wide_offsets ? "co64" : "stco", 0);
      b.Be32(uint32_t(chunk_at[t].size()));
      for (uint64_t c : chunk_at[t]) o.wide_offsets ? b.Be64(data_start + c) : b.Be32(uint32_t(data_start + c));
      b.Close(stco);
      if (tr.sync_table) {
        size_t stss = b.FullBox("stss", 0);
        b.Be32(uint32_t((tr.samples.size() + 1) / 2));
        for (size_t s = 0; s < tr.samples.size(); s += 2) b.Be32(uint32_t(s + 1));
        b.Close(stss);
      }
      b.Close(stbl);
      b.Close(minf);
      b.Close(mdia);
      b.Close(trak);
    }
    b.Close(moov);
    return b.d;
  };
  Bytes file;
  size_t ftyp = file.Box("ftyp");
  file.Tag(o.brand);
  file.Be32(0);
  file.Tag(o.brand);
  file.Close(ftyp);
  const size_t mdat_header = o.large_mdat ? 16 : 8;
  if (o.moov_first) {
    const size_t moov_size = build_moov(0).size();
    file.Put(build_moov(file.size() + moov_size + mdat_header));
  }
  const size_t data_start = file.size() + mdat_header;
  if (o.large_mdat) {
    file.Be32(1), file.Tag("mdat"), file.Be64(16 + mdat_payload.size());
  } else {
    file.Be32(uint32_t(8 + mdat_payload.size())), file.Tag("mdat");
  }
  file.Put(mdat_payload.d);
  if (!o.moov_first) file.Put(build_moov(data_start));
  return file.d;
}

}  // namespace ctest
