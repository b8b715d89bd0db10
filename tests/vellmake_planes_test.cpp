// Frames handed to the encoder as planes: the same file as the 32-bit pixels that give the
// same planes, the planes back exactly at a data rate high enough for raw blocks, and bad
// planes refused with a message and no frame written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder/plane_encoder.h"
#include "encoder/vellmake_record.h"
#include "foundation/container.h"
#include "tests/testutil.h"
#include "tools/sample_clip.h"
#include "vellmake.h"

namespace {

using namespace vell;

// A frame's visible planes, tightly packed.
struct Planes {
  uint32_t width = 0, height = 0;
  // Row-major with no padding; cb and cr stay empty for grayscale and a stays empty without alpha,
  // and WithPitch turns an empty vector into a null plane pointer.
  std::vector<uint8_t> y, cb, cr, a;
};

// Chroma size for one dimension, rounded up so an odd picture keeps its last column: Half(37) is
// 19 and Half(29) is 15.
uint32_t Half(uint32_t v) { return (v + 1) / 2; }

// The encoder's source planes of each coded frame, cropped to the picture.
void Capture(void* ctx, const VellMakeRecord* e, uint32_t slot) {
  // Registered through SetFrameObserver with ctx pointing at the caller's vector of Planes, so
  // each coded frame appends one entry in coding order.
  auto* frames = static_cast<std::vector<Planes>*>(ctx);
  Planes p;
  p.width = e->width, p.height = e->height;
  // Copies only the first w bytes of each of h rows, stepping by pitch, so the encoder's padding
  // to the right and below the picture is dropped.
  auto crop = [](const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, std::vector<uint8_t>* out) {
    for (uint32_t y = 0; y < h; ++y) out->insert(out->end(), src + size_t(y) * pitch, src + size_t(y) * pitch + w);
  };
  // Luma and alpha rows are pad_w apart and chroma rows chroma_w apart, while the copied widths
  // are the picture's own.
  crop(e->slot_y[slot], e->pad_w, e->width, e->height, &p.y);
  if (!(e->video_flags & VIDEO_GRAYSCALE)) {
    crop(e->slot_cb[slot], e->chroma_w, Half(e->width), Half(e->height), &p.cb);
    crop(e->slot_cr[slot], e->chroma_w, Half(e->width), Half(e->height), &p.cr);
  }
  if (e->video_flags & VIDEO_ALPHA) crop(e->slot_a[slot], e->pad_w, e->width, e->height, &p.a);
  frames->push_back(std::move(p));
}

// The planes with rows `extra` bytes longer than the picture (filled with junk).
struct Strided {
  std::vector<uint8_t> y, cb, cr, a;
  // Points into this struct's own vectors, so it is valid only while that Strided lives; returning
  // or moving the struct keeps the vector buffers, but a copy of the struct would leave these
  // pointers aimed at the original.
  VellMakePlanes planes{};
};
// Each row becomes w + extra bytes long; with extra 2 and a 37x29 picture the Y pitch is 39 and
// the chroma pitch 21.
Strided WithPitch(const Planes& p, uint32_t extra) {
  Strided s;
  auto widen = [&](const std::vector<uint8_t>& src, uint32_t w, uint32_t h, std::vector<uint8_t>* out) {
    // The 0xA5 filler sits beyond each row's width, so an encoder that read past the width would
    // produce a different file and fail the comparison.
    out->assign(size_t(w + extra) * h, 0xA5);
    // An absent plane still gets a buffer of filler here, but the matching pointer below is null.
    for (uint32_t y = 0; y < h && !src.empty(); ++y) std::memcpy(out->data() + size_t(y) * (w + extra), &src[size_t(y) * w], w);
  };
  const uint32_t cw = Half(p.width), ch = Half(p.height);
  widen(p.y, p.width, p.height, &s.y);
  widen(p.cb, cw, ch, &s.cb);
  widen(p.cr, cw, ch, &s.cr);
  widen(p.a, p.width, p.height, &s.a);
  // Field order is width, height, then each plane's pointer followed by its pitch; a plane whose
  // source vector is empty is passed as null.
  s.planes = {p.width, p.height, s.y.data(), p.width + extra, p.cb.empty() ? nullptr : s.cb.data(), cw + extra,
              p.cr.empty() ? nullptr : s.cr.data(), cw + extra, p.a.empty() ? nullptr : s.a.data(), p.width + extra};
  return s;
}

struct PlanesCase {
  const char* name;
  // flags is read as decimal digits, as MakePlanes does: a nonzero hundreds digit means grayscale
  // and a nonzero thousands digit means alpha.
  uint32_t width, height, frames, flags, target, key_interval;
};

const PlanesCase kCases[] = {
    {"colour", 64, 48, 6, 0, 900, 0},
    {"colour with alpha, odd size", 37, 29, 5, 1000, 1200, 3},
    {"grayscale", 40, 24, 5, 100, 500, 0},
};

TEST(VellMakePlanes, SameFileAsThePixelsThatMakeThosePlanes) {
  for (const PlanesCase& c : kCases) {
    SCOPED_TRACE(c.name);
    vtest::TempDir dir;
    // The 32-bit frames, and the planes the encoder made of them.
    std::vector<Planes> frames;
    // Capture writes into the local frames vector, so the observer is cleared at the end of this
    // iteration before that vector goes away.
    SetFrameObserver(Capture, &frames);
    VELLMAKE* h = VellMake(dir.File("pixels.vel").c_str(), int32_t(c.width * 4), c.width, c.height, c.frames,
                           c.key_interval, c.flags, 25, 1, 0, nullptr, 3, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> px(size_t(c.width) * c.height);
    for (uint32_t f = 0; f < c.frames; ++f) {
      vsample::MakeFrame(c.width, c.height, f, px.data());
      VellMakePutVideo(h, c.target, c.target * 4, f == 0, px.data());
    }
    VellMakeClose(h, 0);
    SetFrameObserver(nullptr, nullptr);
    // One capture per frame shows every frame was coded before the close returned.
    ASSERT_EQ(frames.size(), c.frames);

    h = VellMake(dir.File("planes.vel").c_str(), int32_t(c.width * 4), c.width, c.height, c.frames, c.key_interval,
                 c.flags, 25, 1, 0, nullptr, 3, nullptr);
    ASSERT_NE(h, nullptr);
    for (uint32_t f = 0; f < c.frames; ++f) {
      // f % 3 gives pitches of width, width + 1 and width + 2 across the frames, so the file must
      // not depend on the pitch.
      Strided s = WithPitch(frames[f], f % 3);
      EXPECT_EQ(VellMakePutPlanes(h, c.target, c.target * 4, f == 0, &s.planes), 1);
    }
    VellMakeClose(h, 0);
    // The planes path must give the same file, byte for byte, as the pixel path that produced
    // those planes.
    EXPECT_EQ(vtest::ReadFile(dir.File("pixels.vel")), vtest::ReadFile(dir.File("planes.vel")));
  }
}

// Smooth random planes with some noise, so that every kind of block is in play.
Planes MakePlanes(std::mt19937& rng, uint32_t w, uint32_t h, uint32_t flags, uint32_t f) {
  // Each sample is a diagonal ramp moving with the frame plus 0 to 8 of noise, giving values from
  // 16 to 223.
  Planes p;
  p.width = w, p.height = h;
  auto fill = [&](uint32_t pw, uint32_t ph, std::vector<uint8_t>* out, int phase) {
    out->resize(size_t(pw) * ph);
    for (uint32_t y = 0; y < ph; ++y)
      for (uint32_t x = 0; x < pw; ++x)
        (*out)[size_t(y) * pw + x] = uint8_t(((x + f) * 5 + y * 3 + phase) % 200 + 16 + rng() % 9);
  };
  fill(w, h, &p.y, 0);
  // Grayscale cases get no chroma, so WithPitch later passes null Cb and Cr.
  if (!(flags / 100 % 10)) fill(Half(w), Half(h), &p.cb, 60), fill(Half(w), Half(h), &p.cr, 120);
  if (flags / 1000) fill(w, h, &p.a, 30);
  return p;
}

// velldump writes 4:2:0 YUV4MPEG2 (chroma 128 for grayscale) and the alpha planes raw.
TEST(VellMakePlanes, UnlimitedRateGivesThePlanesBack) {
  // The fixed seed makes the planes, and so the files, the same on every run.
  std::mt19937 rng(21);
  for (const PlanesCase& c : kCases) {
    SCOPED_TRACE(c.name);
    vtest::TempDir dir;
    std::string out = dir.File("exact.vel");
    VELLMAKE* h = VellMake(out.c_str(), int32_t(c.width * 4), c.width, c.height, c.frames, c.key_interval, c.flags,
                           25, 1, 0, nullptr, 2, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<Planes> frames;
    for (uint32_t f = 0; f < c.frames; ++f) {
      frames.push_back(MakePlanes(rng, c.width, c.height, c.flags, f));
      Strided s = WithPitch(frames.back(), 0);
      // The very high target and maximum rate are what should let the encoder give back the planes
      // exactly.
      ASSERT_EQ(VellMakePutPlanes(h, 2000000, 8000000, f == 0, &s.planes), 1);
    }
    VellMakeClose(h, 0);
    std::string y4m = dir.File("out.y4m"), alpha = dir.File("alpha.raw");
    std::string cmd = vtest::BuiltProgram("tools/velldump") + " video " + out + " " + y4m;
    if (c.flags / 1000) cmd += " --alpha " + alpha;
    ASSERT_EQ(vtest::RunCommand(cmd + " >/dev/null 2>&1"), 0);
    std::vector<uint8_t> dec = vtest::ReadFile(y4m), dec_alpha = vtest::ReadFile(alpha);
    // The YUV4MPEG2 stream header ends at its first newline; the frames follow.
    size_t pos = std::find(dec.begin(), dec.end(), '\n') - dec.begin() + 1;
    const size_t luma = size_t(c.width) * c.height, chroma = size_t(Half(c.width)) * Half(c.height);
    for (uint32_t f = 0; f < c.frames; ++f) {
      // Each frame begins with a six-byte marker, and the offsets below assume it carries no
      // parameters.
      pos += 6;  // "FRAME\n"
      ASSERT_LE(pos + luma + 2 * chroma, dec.size());
      const Planes& p = frames[f];
      // Only the visible planes are compared; for grayscale the decoded chroma is skipped.
      EXPECT_TRUE(std::equal(p.y.begin(), p.y.end(), dec.begin() + long(pos))) << "Y of frame " << f;
      if (!p.cb.empty()) {
        EXPECT_TRUE(std::equal(p.cb.begin(), p.cb.end(), dec.begin() + long(pos + luma))) << "Cb of frame " << f;
        EXPECT_TRUE(std::equal(p.cr.begin(), p.cr.end(), dec.begin() + long(pos + luma + chroma))) << "Cr of frame " << f;
      }
      if (!p.a.empty()) {
        // The raw alpha file holds each frame's width by height bytes back to back, so frame f
        // starts at f times luma.
        ASSERT_LE((f + 1) * luma, dec_alpha.size());
        EXPECT_TRUE(std::equal(p.a.begin(), p.a.end(), dec_alpha.begin() + long(f * luma))) << "alpha of frame " << f;
      }
      pos += luma + 2 * chroma;
    }
  }
}

// A plain function callback has no context pointer, so the messages go into this global, which is
// cleared before each case.
std::vector<std::string> g_messages;
int32_t Collect(int32_t kind, VELLMAKE*, const char* text) {
  // Only kind 2 messages are kept, the kind the refusals below are checked against.
  if (kind == 2) g_messages.push_back(text);
  return 0;
}

TEST(VellMakePlanes, BadPlanesAreRefusedWithAMessage) {
  std::mt19937 rng(3);
  // 24x16 luma gives 12x8 chroma, which is where the widths of 24 and 12 in the expected messages
  // come from.
  const uint32_t w = 24, ht = 16;
  struct Bad {
    const char* name;
    uint32_t flags;
    // Captureless lambdas in the table convert to this plain function pointer.
    void (*spoil)(VellMakePlanes* p);
    const char* message;  // nullptr: the planes are taken
  };
  const Bad cases[] = {
      {"wider", 0, [](VellMakePlanes* p) { p->width += 2; }, "the planes are 26x16 but the encoder's frames are 24x16"},
      {"shorter", 0, [](VellMakePlanes* p) { p->height -= 1; }, "the planes are 24x15 but"},
      {"no Y", 0, [](VellMakePlanes* p) { p->y = nullptr; }, "the Y plane is missing"},
      {"no Cr", 0, [](VellMakePlanes* p) { p->cr = nullptr; }, "the Cr plane is missing"},
      {"no alpha", 1000, [](VellMakePlanes* p) { p->alpha = nullptr; }, "the alpha plane is missing"},
      {"narrow Y pitch", 0, [](VellMakePlanes* p) { p->y_pitch = 23; }, "the Y plane's pitch (23) is smaller than its width (24)"},
      {"narrow Cb pitch", 0, [](VellMakePlanes* p) { p->cb_pitch = 11; }, "the Cb plane's pitch (11) is smaller than its width (12)"},
      {"narrow alpha pitch", 1000, [](VellMakePlanes* p) { p->alpha_pitch = 0; }, "the alpha plane's pitch (0)"},
      {"grayscale needs no chroma", 100, [](VellMakePlanes* p) { p->cb = p->cr = nullptr, p->cb_pitch = 0; }, nullptr},
      {"no alpha plane to fill", 0, [](VellMakePlanes* p) { p->alpha = nullptr, p->alpha_pitch = 0; }, nullptr},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    vtest::TempDir dir;
    std::string out = dir.File("bad.vel");
    g_messages.clear();
    // Two frames are announced, so a third put has to be refused.
    VELLMAKE* h = VellMake(out.c_str(), int32_t(w * 4), w, ht, 2, 0, b.flags, 25, 1, 0, nullptr, 2, Collect);
    ASSERT_NE(h, nullptr);
    // Adding 1000 always makes an alpha plane, so the colour cases pass alpha planes that the
    // encoder, opened without alpha, has to accept.
    Planes good = MakePlanes(rng, w, ht, b.flags | 1000, 0);
    Strided s = WithPitch(good, 0);
    // A copy of the plane description only; s keeps owning the buffers, so the good planes stay
    // usable after spoiling.
    VellMakePlanes bad = s.planes;
    b.spoil(&bad);
    const int32_t taken = VellMakePutPlanes(h, 500, 2000, 1, &bad);
    if (b.message) {
      EXPECT_EQ(taken, 0);
      ASSERT_EQ(g_messages.size(), 1u);
      EXPECT_NE(g_messages[0].find(b.message), std::string::npos) << g_messages[0];
      // A refused put neither finishes nor buffers a frame.
      EXPECT_EQ(h->frames_done + Rec(h)->buffered, 0u);
      // The encoder goes on with good planes.
      EXPECT_EQ(VellMakePutPlanes(h, 500, 2000, 1, &s.planes), 1);
    } else {
      EXPECT_EQ(taken, 1);
      EXPECT_TRUE(g_messages.empty());
    }
    // The second announced frame is taken, and any put past the announced count returns 0.
    EXPECT_EQ(VellMakePutPlanes(h, 500, 2000, 0, &s.planes), 1);
    EXPECT_EQ(VellMakePutPlanes(h, 500, 2000, 0, &s.planes), 0);  // beyond the announced two
    EXPECT_GT(VellMakeClose(h, 0), 0u);
    std::vector<uint8_t> f = vtest::ReadFile(out);
    ASSERT_GE(f.size(), kHeaderSize);
    // The header counts only the frames that were taken, so the refused attempt leaves no trace.
    EXPECT_EQ(ParseHeader(f.data()).frame_count, 2u);
  }
  // No planes at all, and no encoder.
  vtest::TempDir dir;
  g_messages.clear();
  VELLMAKE* h = VellMake(dir.File("none.vel").c_str(), int32_t(w * 4), w, ht, 1, 0, 0, 25, 1, 0, nullptr, 2, Collect);
  ASSERT_NE(h, nullptr);
  // A null plane description is refused with its own message.
  EXPECT_EQ(VellMakePutPlanes(h, 500, 2000, 1, nullptr), 0);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_NE(g_messages[0].find("no planes were given"), std::string::npos);
  VellMakeClose(h, 1);
  // A null encoder handle returns 0 as well.
  EXPECT_EQ(VellMakePutPlanes(nullptr, 500, 2000, 1, nullptr), 0);
}

}  // namespace
