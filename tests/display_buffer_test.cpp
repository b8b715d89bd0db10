// The display buffer: format codes, scaling bits, alignment and black; the style choice
// and display-mode changes against a fake device; and every style that SDL's dummy video
// driver can open, drawing real pixels into the window.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "playback/display_buffer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VELL_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VELL_LSAN 1
#endif
#endif

namespace {

using namespace vell;

TEST(DisplayFormats, CodesFromPixelLayouts) {
  struct Case {
    uint32_t bits, r, g, b, a, code;
  } cases[] = {
      {8, 0, 0, 0, 0, 0},
      {24, 0xFF0000, 0xFF00, 0xFF, 0, 1},
      {24, 0xFF, 0xFF00, 0xFF0000, 0, 2},
      {32, 0xFF0000, 0xFF00, 0xFF, 0, 3},
      {32, 0xFF, 0xFF00, 0xFF0000, 0, 4},
      {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, 5},
      {32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, 6},
      {32, 0xFF000000, 0xFF0000, 0xFF00, 0xFF, 0},  // alpha at the bottom: not a converter layout
      {16, 0x0F00, 0x00F0, 0x000F, 0xF000, 7},
      {16, 0x7C00, 0x03E0, 0x001F, 0x8000, 8},
      {16, 0x001F, 0x03E0, 0x7C00, 0x8000, 0},  // that alpha mask with other colours: no code
      {16, 0x7C00, 0x03E0, 0x001F, 0, 9},
      {16, 0xF800, 0x07E0, 0x001F, 0, 10},
      {16, 0xF800, 0x07C0, 0x003F, 0, 11},
      {16, 0xF000, 0x0FC0, 0x003F, 0, 12},
      {16, 0x001F, 0x07E0, 0xF800, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatCodeFromMasks(c.bits, c.r, c.g, c.b, c.a), c.code) << c.bits << " " << std::hex << c.r;
  // The software surface follows the screen: 5:5:5 screens get a 5:5:5 surface.
  EXPECT_EQ(DibFormatCode(2, 0x7C00), 9u);
  EXPECT_EQ(DibFormatCode(2, 0xF800), 10u);
  EXPECT_EQ(DibFormatCode(3, 0xFF0000), 1u);
  EXPECT_EQ(DibFormatCode(4, 0xFF0000), 3u);
  EXPECT_EQ(DibFormatCode(1, 0), 0u);
}

TEST(DisplayFormats, ScalingBitsDepthsAndAlignment) {
  struct Scale {
    uint32_t from, to, width_bit;
  } scales[] = {
      {320, 320, 0},
      {320, 640, SCALE_WIDTH_UP_INTEGER},
      {320, 480, SCALE_WIDTH_UP_ANY},
      {320, 160, SCALE_WIDTH_DOWN_INTEGER},
      {320, 200, SCALE_WIDTH_DOWN_ANY},
  };
  for (const Scale& s : scales) {
    EXPECT_EQ(ScaleBitFor(s.from, s.to, SCALE_WIDTH_UP_INTEGER), s.width_bit) << s.to;
    EXPECT_EQ(ScaleBitFor(s.from, s.to, SCALE_HEIGHT_UP_INTEGER), s.width_bit >> 4) << s.to;
  }
  EXPECT_EQ(ModeDepthSequence(1), (std::vector<uint32_t>{16, 32, 24}));
  EXPECT_EQ(ModeDepthSequence(2), (std::vector<uint32_t>{32, 24, 16}));
  EXPECT_EQ(ModeDepthSequence(3), (std::vector<uint32_t>{32, 24}));
  EXPECT_EQ(ModeDepthSequence(24), (std::vector<uint32_t>{24}));

  struct Align {
    int32_t x, border;
    uint32_t bytes;
    int32_t out;
  } aligns[] = {
      {101, 0, 4, 102}, {100, 3, 4, 101}, {1, 0, 3, 8}, {9, 4, 3, 12}, {5, 0, 2, 8},
      {-7, 0, 4, -6},  {-7, 0, 2, -4},  {0, 0, 3, 0},
  };
  for (const Align& a : aligns) EXPECT_EQ(AlignWindowX(a.x, a.border, a.bytes), a.out) << a.x << " " << a.bytes;
}

TEST(DisplayFormats, BlackForEachFormatStaysInsideThePicture) {
  const uint32_t w = 6, h = 4;
  const int32_t pitch = 32;
  for (uint32_t code = 1; code <= 15; ++code) {
    SCOPED_TRACE(code);
    std::vector<uint8_t> buf(pitch * h * 2 + 64, 0xEE);
    FillBlack(code, buf.data(), pitch, w, h);
    uint32_t bytes = code == 15 ? 1 : code >= 7 ? 2 : code <= 2 ? 3 : 4;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < uint32_t(pitch); ++x) {
        uint8_t v = buf[y * pitch + x];
        if (x >= w * bytes) {
          EXPECT_EQ(v, 0xEE) << "outside at " << x << "," << y;
          continue;
        }
        uint8_t want = code == 15 ? 16 : code == 13 ? (x % 2 ? 0x80 : 0) : code == 14 ? (x % 2 ? 0 : 0x80) : 0;
        EXPECT_EQ(v, want) << x << "," << y;
      }
    }
    // YV12: the V and U planes follow at half the pitch; everything else is untouched.
    for (size_t i = pitch * h; i < buf.size(); ++i) {
      size_t rel = i - pitch * h, row = rel / (pitch / 2), col = rel % (pitch / 2);
      bool chroma = code == 15 && row < h && col < w / 2;
      EXPECT_EQ(buf[i], chroma ? 128 : 0xEE) << i;
    }
  }
}

// A fake device: which styles can be made, the screen, the modes it offers; it records
// what was asked of it.
struct FakeDevice {
  bool direct = true;
  PrimaryResult primary = PRIMARY_MADE;
  bool dib = true;
  std::vector<uint32_t> surfaces;         // styles 3-10 that can be made
  uint32_t caps[STYLE_COUNT] = {0, 0, SCALE_ALL, SCALE_ALL, SCALE_ALL, SCALE_ALL,
                                SCALE_ALL, SCALE_ALL, SCALE_ALL, SCALE_ALL, SCALE_ALL};
  uint32_t depth = 32;
  std::vector<uint32_t> mode_depths;      // depths the screen can be set to
  std::vector<std::string> calls;

  DisplayDeviceOps Ops() {
    return {this,
            [](void* c) { return static_cast<FakeDevice*>(c)->direct; },
            [](void* c, DisplayBuffer* b) {
              auto* f = static_cast<FakeDevice*>(c);
              f->calls.push_back("primary");
              if (f->primary == PRIMARY_MADE) b->flags |= 3;
              return f->primary;
            },
            [](void* c, DisplayBuffer* b) {
              auto* f = static_cast<FakeDevice*>(c);
              f->calls.push_back("dib");
              if (f->dib) b->flags |= 3;
              return f->dib;
            },
            [](void* c, DisplayBuffer* b, uint32_t style) {
              auto* f = static_cast<FakeDevice*>(c);
              f->calls.push_back("surface " + std::to_string(style));
              for (uint32_t s : f->surfaces)
                if (s == style) return b->flags |= 15, true;
              return false;
            },
            [](void* c, uint32_t style) { return static_cast<FakeDevice*>(c)->caps[style]; },
            [](void* c, uint32_t w, uint32_t h, uint32_t depth) {
              auto* f = static_cast<FakeDevice*>(c);
              f->calls.push_back("mode " + std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(depth));
              for (uint32_t d : f->mode_depths)
                if (d == depth || depth == 0) return f->depth = d, true;
              return false;
            },
            [](void* c) { return static_cast<FakeDevice*>(c)->depth; },
            [](void* c) { static_cast<FakeDevice*>(c)->calls.push_back("restore"); }};
  }
};

TEST(DisplayStyles, ChoiceFollowsTheRequestCapabilitiesAndFallbacks) {
  struct Case {
    const char* what;
    uint32_t flags;
    void (*setup)(FakeDevice*);
    uint32_t style;  // 0: the open fails
    const char* error;
    std::vector<std::string> calls;
  } cases[] = {
      {"automatic takes the primary surface", 0, [](FakeDevice*) {}, 1, "", {"primary"}},
      {"automatic without the direct styles gives the DIB", 0, [](FakeDevice* f) { f->direct = false; }, 2, "",
       {"dib"}},
      {"a direct style without them fails", 4, [](FakeDevice* f) { f->direct = false; }, 0,
       "DirectDraw is not available", {}},
      {"scaling skips the primary surface", SCALE_WIDTH_UP_INTEGER, [](FakeDevice*) {}, 2, "", {"dib"}},
      {"automatic goes on at style 3 after the DIB", 0,
       [](FakeDevice* f) {
         f->primary = PRIMARY_CANNOT_LOCK, f->dib = false, f->surfaces = {5};
       },
       5, "", {"primary", "dib", "surface 3", "surface 4", "surface 5"}},
      {"a requested style 1 ends with the DIB's error", 1,
       [](FakeDevice* f) { f->primary = PRIMARY_NO_FORMAT, f->dib = false, f->surfaces = {3}; }, 0,
       "Unable to create DIBSection.", {"primary", "dib"}},
      {"a requested style is tried upwards", 7, [](FakeDevice* f) { f->surfaces = {8, 10}; }, 8, "",
       {"surface 7", "surface 8"}},
      {"styles lacking a needed scaling bit are skipped", 6 | SCALE_HEIGHT_DOWN_ANY,
       [](FakeDevice* f) {
         f->caps[6] = f->caps[7] = SCALE_WIDTH_UP_INTEGER, f->surfaces = {6, 7, 8};
       },
       8, "", {"surface 8"}},
      {"nothing works", 0, [](FakeDevice* f) { f->primary = PRIMARY_CANNOT_LOCK, f->dib = false; }, 0,
       "No capable blitting style available.",
       {"primary", "dib", "surface 3", "surface 4", "surface 5", "surface 6", "surface 7", "surface 8",
        "surface 9", "surface 10"}},
      {"an 8-bit screen", 0,
       [](FakeDevice* f) { f->depth = 8, f->primary = PRIMARY_NO_FORMAT, f->dib = false; }, 0,
       "256 color mode not supported.",
       {"primary", "dib", "surface 3", "surface 4", "surface 5", "surface 6", "surface 7", "surface 8",
        "surface 9", "surface 10"}},
      {"a DIB on an 8-bit screen", 2, [](FakeDevice* f) { f->depth = 8, f->dib = false; }, 0,
       "256 color mode not supported.", {"dib"}},
      {"a style above 10", 11, [](FakeDevice*) {}, 0, "No capable blitting style available.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice f;
    c.setup(&f);
    DisplayBuffer b{};
    b.video_width = 320, b.video_height = 240;
    bool ok = ChooseDisplayStyle(f.Ops(), &b, c.flags);
    EXPECT_EQ(ok, c.style != 0);
    if (ok) {
      EXPECT_EQ(b.style, c.style);
      EXPECT_EQ(b.caps, f.caps[c.style]);
      EXPECT_EQ(bool(b.flags & BUFFER_SCALED), (c.flags & DISPLAY_SCALE_MASK) != 0);
      EXPECT_TRUE(b.flags & BUFFER_REDRAW);
    }
    EXPECT_STREQ(DisplayBufferError(), c.error);
    EXPECT_EQ(f.calls, c.calls);
  }
}

TEST(DisplayStyles, FullScreenWalksTheDepthsAndTheLastUserRestores) {
  FakeDevice f;
  f.mode_depths = {24, 32};
  DisplaySetNextMode(640, 480, 1);  // at least high colour: 16, then 32, then 24
  DisplayBuffer first{}, second{}, windowed{};
  ASSERT_TRUE(ChooseDisplayStyle(f.Ops(), &first, DISPLAY_FULL_SCREEN));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"mode 640x480x16", "mode 640x480x32", "primary"}));
  EXPECT_EQ(f.depth, 32u);
  // The request was consumed: a second full-screen buffer joins the change, a windowed
  // one does not, and only the last user restores the mode.
  f.calls.clear();
  ASSERT_TRUE(ChooseDisplayStyle(f.Ops(), &second, DISPLAY_FULL_SCREEN));
  ASSERT_TRUE(ChooseDisplayStyle(f.Ops(), &windowed, 0));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"primary", "primary"}));
  f.calls.clear();
  ReleaseDisplayMode(f.Ops(), &windowed);
  ReleaseDisplayMode(f.Ops(), &first);
  EXPECT_TRUE(f.calls.empty());
  ReleaseDisplayMode(f.Ops(), &second);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"restore"}));

  // No depth of the sequence: the size alone; a failed choice restores what it changed.
  FakeDevice g;
  g.mode_depths = {8};
  g.primary = PRIMARY_CANNOT_LOCK, g.dib = false;
  DisplaySetNextMode(800, 600, 3);
  DisplayBuffer failed{};
  EXPECT_FALSE(ChooseDisplayStyle(g.Ops(), &failed, DISPLAY_FULL_SCREEN));
  EXPECT_EQ(g.calls.front(), "mode 800x600x32");
  EXPECT_EQ(g.calls[2], "mode 800x600x0");
  EXPECT_EQ(g.calls.back(), "restore");
  EXPECT_STREQ(DisplayBufferError(), "256 color mode not supported.");
}

// ---- over SDL's dummy video driver ----

// Each test runs on SDL's dummy and offscreen video drivers.
class DisplaySdl : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
#ifdef VELL_LSAN
    // The offscreen driver's accelerated renderer is the system's GL driver, which keeps
    // memory it never frees after it is unloaded. Leaks of our own are caught by the dummy
    // driver's runs of the same tests.
    offscreen_ = std::string(GetParam()) == "offscreen";
    if (offscreen_) __lsan_disable();
#endif
    setenv("SDL_VIDEODRIVER", GetParam(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("test", 0, 0, 96, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
#ifdef VELL_LSAN
    if (offscreen_) __lsan_enable();
#endif
  }

  // The window's pixels as 0xRRGGBB, read from the renderer when there is one.
  std::vector<uint32_t> Shown() {
    int w, h;
    SDL_GetWindowSize(window_, &w, &h);
    std::vector<uint32_t> px(size_t(w) * h);
    if (SDL_Renderer* r = SDL_GetRenderer(window_)) {
      EXPECT_EQ(SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGB888, px.data(), w * 4), 0) << SDL_GetError();
    } else {
      SDL_Surface* s = SDL_GetWindowSurface(window_);
      EXPECT_EQ(SDL_ConvertPixels(w, h, s->format->format, s->pixels, s->pitch, SDL_PIXELFORMAT_RGB888, px.data(),
                                  w * 4),
                0);
    }
    for (uint32_t& p : px) p &= 0xFFFFFF;
    return px;
  }

  SDL_Window* window_ = nullptr;
  bool offscreen_ = false;
};

// Writes a light square at (x, y) of the locked picture in the buffer's format.
void LightSquare(DisplayBuffer* b, uint32_t x0, uint32_t y0, uint32_t size) {
  uint32_t code = b->flags & BUFFER_FORMAT_MASK;
  for (uint32_t y = y0; y < y0 + size; ++y) {
    uint8_t* row = b->pointer + int64_t(y) * b->pitch;
    for (uint32_t x = x0; x < x0 + size; ++x) {
      switch (code) {
        case 3: std::memcpy(row + 4 * x, "\xF0\xF0\xF0\x00", 4); break;
        case 13: row[2 * x] = 235; break;  // luma of YUY2 (chroma stays 128)
        case 14: row[2 * x + 1] = 235; break;
        case 15: row[x] = 235; break;
        default: FAIL() << "unexpected format " << code;
      }
    }
  }
}

bool Light(uint32_t rgb) { return (rgb >> 16 & 0xFF) > 200 && (rgb >> 8 & 0xFF) > 200 && (rgb & 0xFF) > 200; }
bool Dark(uint32_t rgb) { return (rgb >> 16 & 0xFF) < 24 && (rgb >> 8 & 0xFF) < 24 && (rgb & 0xFF) < 24; }

TEST_P(DisplaySdl, EveryStyleTheDummyDriverOffersShowsThePicture) {
  struct Expect {
    uint32_t style;
  } software[] = {{1}, {2}, {6}, {7}, {8}, {10}};
  const uint32_t codes[STYLE_COUNT] = {0, 3, 3, 15, 13, 14, 15, 13, 14, 3, 3};
  for (uint32_t style = 1; style <= 10; ++style) {
    SCOPED_TRACE(style);
    DisplayBuffer* b = DisplayBufferOpen(window_, 32, 16, style);
    bool software_style = false;
    for (const Expect& e : software) software_style = software_style || e.style == style;
    // Accelerated renderers need a GL driver, which the dummy driver does not have (and the
    // offscreen one only where EGL is installed): their styles may give way to the next
    // style that opens.
    ASSERT_NE(b, nullptr) << DisplayBufferError();
    if (software_style) EXPECT_EQ(b->style, style);
    else EXPECT_GE(b->style, style);
    EXPECT_EQ(b->flags & BUFFER_FORMAT_MASK, codes[b->style]);
    EXPECT_STREQ(DisplayBufferDescription(b), BlitStyleDescription(b->style));
    DisplayBufferSetOffset(b, 8, 4);
    DisplayBufferPaint(b);
    ASSERT_EQ(DisplayBufferLock(b), 1);
    LightSquare(b, 10, 4, 4);
    DisplayBufferUnlock(b);
    DisplayRect changed{8, 0, 16, 16};
    DisplayBufferBlit(b, &changed, 1);
    std::vector<uint32_t> px = Shown();
    auto at = [&](int x, int y) { return px[size_t(y) * 96 + x]; };
    EXPECT_TRUE(Light(at(8 + 11, 4 + 5))) << std::hex << at(19, 9);
    EXPECT_TRUE(Dark(at(8 + 9, 4 + 5))) << std::hex << at(17, 9);
    EXPECT_TRUE(Dark(at(2, 2)));
    DisplayBufferClose(b);
  }
}

TEST_P(DisplaySdl, ScaledSoftwareSurfaceAndTheWindowSurfaceThatCannotScale) {
  // Automatic with a scaling need: the window surface cannot scale, so the DIB style.
  DisplayBuffer* b = DisplayBufferOpen(window_, 32, 16, SCALE_WIDTH_UP_INTEGER | SCALE_HEIGHT_UP_INTEGER);
  ASSERT_NE(b, nullptr) << DisplayBufferError();
  EXPECT_EQ(b->style, 2u);
  EXPECT_TRUE(b->flags & BUFFER_SCALED);
  EXPECT_EQ(DisplayBufferSetScale(b, 64, 32), 1);
  EXPECT_EQ(b->scaled_width, 64u);
  ASSERT_EQ(DisplayBufferLock(b), 1);
  LightSquare(b, 4, 2, 2);  // becomes 4 x 4 at (8, 4)
  DisplayBufferUnlock(b);
  DisplayBufferBlit(b, nullptr, 0);
  std::vector<uint32_t> px = Shown();
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) {
      bool inside = x >= 8 && x < 12 && y >= 4 && y < 8;
      EXPECT_EQ(Light(px[size_t(y) * 96 + x]), inside) << x << "," << y;
    }
  DisplayBufferClose(b);

  DisplayBuffer* primary = DisplayBufferOpen(window_, 32, 16, STYLE_PRIMARY);
  ASSERT_NE(primary, nullptr) << DisplayBufferError();
  EXPECT_EQ(DisplayBufferSetScale(primary, 64, 16), 0);  // width refused, height kept
  EXPECT_EQ(primary->scaled_width, 32u);
  EXPECT_EQ(DisplayBufferSetScale(primary, 32, 16), 1);
  // A picture that would stick out of the window surface cannot be locked.
  DisplayBufferSetOffset(primary, 80, 0);
  primary->flags &= ~BUFFER_REDRAW;
  EXPECT_EQ(DisplayBufferLock(primary), 0);
  EXPECT_TRUE(primary->flags & BUFFER_REDRAW);
  DisplayBufferClose(primary);
}

TEST_P(DisplaySdl, CaptionIsDrawnAboveThePictureInSurfaceAndTextureStyles) {
  SDL_Surface* caption = SDL_CreateRGBSurfaceWithFormat(0, 96, 8, 32, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(caption, nullptr);
  SDL_FillRect(caption, nullptr, 0xFF000000);
  SDL_Rect text{40, 2, 6, 3};
  SDL_FillRect(caption, &text, 0xFFFFFF00);  // yellow
  for (uint32_t style : {1u, 2u, 10u}) {
    SCOPED_TRACE(style);
    DisplayBuffer* b = DisplayBufferOpen(window_, 32, 16, style);
    ASSERT_NE(b, nullptr) << DisplayBufferError();
    DisplayBufferSetOffset(b, 0, 8);
    DisplayBufferPaint(b);
    DisplayBufferSetCaption(b, caption, 0, 0);
    DisplayBufferBlit(b, nullptr, 0);
    std::vector<uint32_t> px = Shown();
    EXPECT_EQ(px[3 * 96 + 42], 0xFFFF00u);
    EXPECT_EQ(px[3 * 96 + 30], 0u);
    DisplayBufferClose(b);
  }
  SDL_FreeSurface(caption);
}

TEST_P(DisplaySdl, FullScreenModeOfTheDisplayAndItsRestore) {
  SDL_DisplayMode desktop;
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &desktop), 0);
  DisplaySetNextMode(uint32_t(desktop.w), uint32_t(desktop.h), 2);
  DisplayBuffer* b = DisplayBufferOpen(window_, 32, 16, DISPLAY_FULL_SCREEN);
  ASSERT_NE(b, nullptr) << DisplayBufferError();
  // The dummy driver takes the mode; where a driver cannot, the buffer opens in the window
  // as it was and has nothing to restore.
  const bool full = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN;
  if (std::string(GetParam()) == "dummy") {
    EXPECT_TRUE(full);
  }
  EXPECT_EQ(b->changed_mode, full ? 1u : 0u);
  DisplayBufferClose(b);
  EXPECT_FALSE(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
}

// Named apart from the sound drivers' "Drivers" cases: the display is driven from one thread,
// so these are not among the threaded tests (the offscreen driver's software GL renderer runs
// threads of its own, uninstrumented, which ThreadSanitizer reports as racing).
INSTANTIATE_TEST_SUITE_P(VideoDrivers, DisplaySdl, ::testing::Values("dummy", "offscreen"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
