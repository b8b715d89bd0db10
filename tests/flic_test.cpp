// FLIC reader and writer: our files read back frame for frame, the header fields and
// chunk choices of the writer, hand-built chunks of every kind the reader decodes, and
// damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kepflic.h"
#include "tests/testutil.h"

namespace {

uint32_t Le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | uint32_t(b[at + 1]) << 8; }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

struct Record {
  uint32_t size, type, chunks;
  std::vector<uint32_t> chunk_types;
};

// The frame records after the 128-byte header.
std::vector<Record> Records(const std::vector<uint8_t>& file) {
  std::vector<Record> out;
  size_t at = 128;
  while (at + 16 <= file.size()) {
    Record r{Le32(file, at), Le16(file, at + 4), Le16(file, at + 6), {}};
    size_t c = at + 16;
    for (uint32_t i = 0; i < r.chunks && c + 6 <= file.size(); ++i) {
      r.chunk_types.push_back(Le16(file, c + 4));
      c += Le32(file, c);
    }
    out.push_back(r);
    if (r.size < 16) break;
    at += r.size;
  }
  return out;
}

// Frames of moving rectangles over noise, so that deltas, runs and literals all occur.
std::vector<std::vector<uint8_t>> MakeFrames(int w, int h, int n) {
  std::mt19937 rng(uint32_t(w * 7 + n));
  std::vector<uint8_t> base(size_t(w) * h);
  for (auto& p : base) p = uint8_t(rng() % 16 ? 9 : rng());
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < n; ++f) {
    std::vector<uint8_t> px = base;
    for (int y = h / 4; y < h / 2; ++y)
      for (int x = 3 * f; x < std::min(w, 3 * f + w / 3); ++x) px[size_t(y) * w + x] = uint8_t(200 + f);
    if (f == 2)
      for (int x = 0; x < w; ++x) px[size_t(h - 1) * w + x] = uint8_t(rng());  // a noisy bottom line
    frames.push_back(px);
  }
  frames.push_back(frames.back());  // an unchanged frame: no picture chunk
  return frames;
}

std::vector<uint8_t> Palette(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(768);
  for (auto& c : p) c = uint8_t(rng());
  return p;
}

TEST(Flic, WriterFilesReadBackFrameForFrame) {
  struct Case { int w, h; uint32_t delta_type; };
  for (const Case c : {Case{64, 48, 7}, Case{320, 200, 12}, Case{640, 480, 7}, Case{30, 5, 7}}) {
    vtest::TempDir dir;
    const std::string path = dir.File("anim.flc");
    const auto frames = MakeFrames(c.w, c.h, 5);
    std::vector<uint8_t> pal1 = Palette(1), pal2 = pal1;
    pal2[3 * 200] ^= 0xFF, pal2[3 * 201 + 2] ^= 0x0F, pal2[3 * 17] = 1;  // a few entries change
    KEPOFLIC* w = KEPOFlicCreate(path.c_str(), c.w, c.h, -4000);
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < frames.size(); ++i)
      ASSERT_TRUE(KEPOFlicPutNext(w, frames[i].data(), i == 3 ? pal2.data() : i == 0 ? pal1.data() : nullptr));
    const uint32_t size = KEPOFlicClose(w);
    const std::vector<uint8_t> file = vtest::ReadFile(path);
    ASSERT_EQ(size, file.size());
    EXPECT_EQ(Le32(file, 0), file.size());
    EXPECT_EQ(Le16(file, 6), frames.size());
    const auto recs = Records(file);
    ASSERT_EQ(recs.size(), frames.size() + 1);  // the looping frame
    EXPECT_EQ(Le32(file, 84), 128 + recs[0].size);
    EXPECT_EQ(recs[0].chunk_types, (std::vector<uint32_t>{4, 15}));
    EXPECT_EQ(recs[1].chunk_types, (std::vector<uint32_t>{c.delta_type}));
    EXPECT_EQ(recs[3].chunk_types[0], 4u);
    EXPECT_TRUE(recs[frames.size() - 1].chunk_types.empty());  // same as before

    KEPFLIC* r = KEPFlicOpen(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frames, frames.size());
    EXPECT_EQ(r->speed, -4000);
    EXPECT_EQ(r->pitch, (c.w + 3) & ~3);
    EXPECT_EQ(r->rows, (c.h + 3) & ~3);
    std::vector<uint8_t> buf(size_t(r->pitch) * r->rows, 0xEE);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass comes from looping
      for (size_t i = 0; i < frames.size(); ++i) {
        const int32_t got = KEPFlicGetNext(r, buf.data());
        EXPECT_EQ(got, i == 0 || i == 3 ? 2 : 1) << "frame " << i;
        for (int y = 0; y < c.h; ++y)
          ASSERT_EQ(0, std::memcmp(buf.data() + size_t(y) * r->pitch, frames[i].data() + size_t(y) * c.w, size_t(c.w)))
              << c.w << "x" << c.h << " frame " << i << " row " << y;
        for (int y = c.h; y < r->rows; ++y) ASSERT_EQ(buf[size_t(y) * r->pitch], 0);
        EXPECT_EQ(0, std::memcmp(KEPFlicGetPalette(r), i < 3 ? pal1.data() : pal2.data(), 768));
      }
    }
    ASSERT_EQ(KEPFlicGoto(r, 2, buf.data()), 2);  // from the start: the first palette again
    EXPECT_EQ(0, std::memcmp(buf.data(), frames[1].data(), size_t(c.w)));
    EXPECT_EQ(r->frames_read, 2u);
    ASSERT_EQ(KEPFlicGoto(r, 99, buf.data()), 2);  // clamped to the last frame
    EXPECT_EQ(r->frames_read, frames.size());
    KEPFlicClose(r);
  }
}

TEST(Flic, HeaderFieldsAndSpeeds) {
  struct Case { int32_t speed; uint32_t ms; int32_t exact; int32_t read_back; int w, h; uint32_t ax, ay; };
  const Case cases[] = {
      {-4000, 40, -4000, -4000, 320, 200, 6, 5}, {-3333, 33, -3333, -3333, 64, 64, 1, 1},
      {50, 50, 0, -5000, 16, 2, 1, 1},           {0, 0, 0, -20000, 2, 1, 1, 1},
  };
  for (const Case& c : cases) {
    vtest::TempDir dir;
    KEPOFLIC* w = KEPOFlicCreate(dir.File("a").c_str(), c.w, c.h, c.speed);  // ".flc" is appended
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> px(size_t(c.w) * c.h, 3);
    KEPOFlicPutNext(w, px.data(), nullptr);
    KEPOFlicClose(w);
    const auto file = vtest::ReadFile(dir.File("a.flc"));
    ASSERT_GE(file.size(), 128u);
    EXPECT_EQ(Le16(file, 4), 0xAF12u);
    EXPECT_EQ(Le16(file, 6), 1u);  // one frame; the looping frame is not counted
    EXPECT_EQ(Le16(file, 12), 8u);
    EXPECT_EQ(Le16(file, 14), 3u);
    EXPECT_EQ(Le32(file, 16), c.ms);
    EXPECT_EQ(int32_t(Le32(file, 26)), c.exact);
    EXPECT_EQ(Le16(file, 38), c.ax);
    EXPECT_EQ(Le16(file, 40), c.ay);
    EXPECT_EQ(Le32(file, 80), 128u);
    EXPECT_EQ(Records(file).size(), 2u);
    KEPFLIC* r = KEPFlicOpen(dir.File("a").c_str());  // found through ".flc"
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->speed, c.read_back);
    KEPFlicClose(r);
  }
}

TEST(Flic, WriterRefusesBadSizes) {
  vtest::TempDir dir;
  for (auto [w, h] : {std::pair{321, 200}, {0, 10}, {10, 0}, {-2, 4}, {70000, 2}})
    EXPECT_EQ(KEPOFlicCreate(dir.File("x.flc").c_str(), w, h, 40), nullptr) << w << "x" << h;
}


// A disk that fills up must not pass for a finished animation: the close reports 0 whether
// the writes failed while frames went in (noise frames, stored whole, overflow the stream's
// buffer) or only when the last buffered bytes went out at the close (small frames).
TEST(Flic, WriterReportsAFullDiskAtTheClose) {
  struct Case { int w, h; bool noise; uint64_t limit; };
  for (const Case c : {Case{64, 48, false, 1000}, Case{320, 200, true, 100000}}) {
    vtest::TempDir dir;
    const std::string path = dir.File("full.flc");
    auto frames = MakeFrames(c.w, c.h, 4);
    std::mt19937 rng(5);
    if (c.noise)
      for (auto& f : frames)
        for (auto& p : f) p = uint8_t(rng());
    const int status = vtest::RunWithFileSizeLimit(c.limit, [&] {
      KEPOFLIC* w = KEPOFlicCreate(path.c_str(), c.w, c.h, 40);
      if (!w) return 2;
      for (const auto& f : frames) KEPOFlicPutNext(w, f.data(), nullptr);
      return KEPOFlicClose(w) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.w << "x" << c.h << ": the close reported a size for a file cut short at "
                         << vtest::ReadFile(path).size() << " bytes";
    EXPECT_LE(vtest::ReadFile(path).size(), c.limit);
  }
}
// ---- hand-built files ----

struct Builder {
  std::vector<uint8_t> b;
  void U8(uint32_t v) { b.push_back(uint8_t(v)); }
  void U16(uint32_t v) { U8(v), U8(v >> 8); }
  void U32(uint32_t v) { U16(v), U16(v >> 16); }
  void Bytes(std::initializer_list<int> v) {
    for (int x : v) U8(uint32_t(x));
  }
};

std::vector<uint8_t> Header(uint32_t type, int w, int h, uint32_t frames, uint32_t speed) {
  std::vector<uint8_t> hdr(128, 0);
  auto put16 = [&](int at, uint32_t v) { hdr[at] = uint8_t(v), hdr[at + 1] = uint8_t(v >> 8); };
  put16(4, type), put16(6, frames), put16(8, uint32_t(w)), put16(10, uint32_t(h));
  put16(16, speed), put16(18, speed >> 16);
  put16(80, 128);
  return hdr;
}

// A frame record from chunks (type, payload).
void Frame(std::vector<uint8_t>* file, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& chunks) {
  Builder f;
  uint32_t size = 16;
  for (const auto& c : chunks) size += 6 + uint32_t(c.second.size());
  f.U32(size), f.U16(0xF1FA), f.U16(uint32_t(chunks.size()));
  for (int i = 0; i < 8; ++i) f.U8(0);
  for (const auto& c : chunks) {
    f.U32(6 + uint32_t(c.second.size())), f.U16(c.first);
    f.b.insert(f.b.end(), c.second.begin(), c.second.end());
  }
  file->insert(file->end(), f.b.begin(), f.b.end());
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

struct Decoded {
  KEPFLIC* r;
  std::vector<uint8_t> buf;
  std::string Row(int y) const {
    std::string s;
    for (int x = 0; x < r->width; ++x) s += char('0' + buf[size_t(y) * r->pitch + x] % 10);
    return s;
  }
};

TEST(Flic, FliChunksDecodeAsPublished) {
  vtest::TempDir dir;
  auto file = Header(0xAF11, 8, 3, 4, 5);
  // Frame 1: 6-bit colours (skip 1, two colours), then byte run-length rows.
  Frame(&file, {{11, Bytes({1, 0, 1, 2, 63, 0, 0, 32, 16, 0})},
                {15, Bytes({2, 3, 1, 0xFB, 2, 3, 4, 5, 6,    // 1 1 1 | 2 3 4 5 6
                            9, 8, 7,                          // 7 x 8
                            1, 0xFE, 4, 5, 8, 6})}});         // 4 5 | 8 x 6 (cut to the width)
  // Frame 2: byte delta from line 1, 2 lines: line 1 skip 2, literal 1 2, then 3 x 9;
  //          line 2: one packet skip 7, literal 3.
  Frame(&file, {{12, Bytes({1, 0, 2, 0, 2, 2, 2, 1, 2, 0, 0xFD, 9, 1, 7, 1, 3})}});
  // Frame 3: black. Frame 4: stored rows.
  Frame(&file, {{13, {}}});
  Frame(&file, {{16, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2})}});
  vtest::WriteFile(dir.File("a.fli"), file);
  KEPFLIC* r = KEPFlicOpen(dir.File("a").c_str());  // ".flc" missing, ".fli" found
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->speed, -7142);  // 5/70 s
  EXPECT_EQ(r->frames, 4u);
  Decoded d{r, std::vector<uint8_t>(size_t(r->pitch) * r->rows, 0x55)};
  EXPECT_EQ(KEPFlicGetNext(r, d.buf.data()), 2);
  const uint8_t* pal = KEPFlicGetPalette(r);
  EXPECT_EQ(std::vector<uint8_t>(pal, pal + 9), Bytes({0, 0, 0, 255, 0, 0, 130, 65, 0}));  // c * 4 + c / 16
  EXPECT_EQ(d.Row(0), "11123456");
  EXPECT_EQ(d.Row(1), "77777777");
  EXPECT_EQ(d.Row(2), "45666666");
  EXPECT_EQ(d.buf[size_t(3) * r->pitch], 0);  // rows past the height cleared
  EXPECT_EQ(KEPFlicGetNext(r, d.buf.data()), 1);
  EXPECT_EQ(d.Row(0), "11123456");
  EXPECT_EQ(d.Row(1), "77129997");
  EXPECT_EQ(d.Row(2), "45666663");
  EXPECT_EQ(KEPFlicGetNext(r, d.buf.data()), 1);
  EXPECT_EQ(d.Row(1), "00000000");
  EXPECT_EQ(KEPFlicGetNext(r, d.buf.data()), 1);
  EXPECT_EQ(d.Row(1), "87654321");
  EXPECT_EQ(d.Row(2), "11112222");
  KEPFlicClose(r);
}

TEST(Flic, FlcWordDeltaAndLoopingClearsTheBuffer) {
  vtest::TempDir dir;
  auto file = Header(0xAF12, 6, 5, 2, 40);
  // Frame 1 draws only through a word delta (so the cleared buffer shows): 3 lines.
  //   skip 1 line; line 1: 1 packet skip 2, 1 literal word (4, 5)
  //   line 2: last byte 9, then 1 packet skip 0, repeat word (1, 2) twice
  //   skip 1 line; line 4: 2 packets: skip 0 literal (3, 3); skip 2 literal (7, 8)
  Frame(&file, {{7, Bytes({3, 0, 0xFF, 0xFF, 1, 0, 2, 1, 4, 5,
                           9, 0x80, 1, 0, 0, 0xFE, 1, 2,
                           0xFF, 0xFF, 2, 0, 0, 1, 3, 3, 2, 1, 7, 8})}});
  // Frame 2: an 8-bit colour packet with a skip.
  Frame(&file, {{4, Bytes({1, 0, 5, 1, 10, 20, 30})}});
  vtest::WriteFile(dir.File("b.flc"), file);
  KEPFLIC* r = KEPFlicOpen(dir.File("b.flc").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->speed, -4000);
  Decoded d{r, std::vector<uint8_t>(size_t(r->pitch) * r->rows, 0x55)};
  EXPECT_EQ(KEPFlicGetNext(r, d.buf.data()), 1);
  const std::vector<std::string> want = {"000000", "004500", "121209", "000000", "330078"};
  for (int y = 0; y < 5; ++y) EXPECT_EQ(d.Row(y), want[size_t(y)]) << y;
  EXPECT_EQ(KEPFlicGetNext(r, d.buf.data()), 2);
  EXPECT_EQ(KEPFlicGetPalette(r)[15], 10);
  // Past the last frame: frame 1 again, drawn on a cleared buffer.
  std::fill(d.buf.begin(), d.buf.end(), 0x33);
  EXPECT_EQ(KEPFlicGetNext(r, d.buf.data()), 1);
  for (int y = 0; y < 5; ++y) EXPECT_EQ(d.Row(y), want[size_t(y)]) << y;
  KEPFlicClose(r);
}

TEST(Flic, DamagedFilesFailOrDecodeSafely) {
  vtest::TempDir dir;
  const std::string path = dir.File("d.flc");
  // Short header, unknown type, zero size: no reader.
  for (auto bytes : {std::vector<uint8_t>(100, 0), Header(0x1234, 8, 8, 1, 1), Header(0xAF12, 0, 8, 1, 1)}) {
    vtest::WriteFile(path, bytes);
    EXPECT_EQ(KEPFlicOpen(path.c_str()), nullptr);
  }
  EXPECT_EQ(KEPFlicOpen(dir.File("missing").c_str()), nullptr);

  auto file = Header(0xAF12, 8, 2, 3, 40);
  Frame(&file, {{16, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8})}});
  // Chunks whose counts and sizes run past their data.
  Frame(&file, {{7, Bytes({0xFF, 0x7F, 0x00, 0x40, 250, 127, 1})},
                {12, Bytes({0, 0, 0xFF, 0xFF, 255, 200, 100})},
                {15, Bytes({1, 0x80})},
                {4, Bytes({0xFF, 0xFF, 250, 0, 1, 2})}});
  // A frame record claiming more bytes than the file holds.
  Builder cut;
  cut.U32(5000), cut.U16(0xF1FA), cut.U16(1);
  for (int i = 0; i < 8; ++i) cut.U8(0);
  cut.Bytes({1, 2, 3});
  file.insert(file.end(), cut.b.begin(), cut.b.end());
  vtest::WriteFile(path, file);
  KEPFLIC* r = KEPFlicOpen(path.c_str());
  ASSERT_NE(r, nullptr);
  std::vector<uint8_t> buf(size_t(r->pitch) * r->rows, 0);
  EXPECT_EQ(KEPFlicGetNext(r, buf.data()), 1);
  EXPECT_EQ(KEPFlicGetNext(r, buf.data()), 2);
  const std::vector<uint8_t> before = buf;
  EXPECT_EQ(KEPFlicGetNext(r, buf.data()), 1);  // cut short: unchanged
  EXPECT_EQ(buf, before);
  EXPECT_EQ(r->frames_read, 3u);
  KEPFlicClose(r);
  EXPECT_EQ(KEPFlicGetNext(nullptr, buf.data()), 0);
}

}  // namespace
