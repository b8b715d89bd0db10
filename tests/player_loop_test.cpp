// The player's main loop against a scripted engine, on SDL's dummy video driver with a
// test clock: playlists and play counts, the keys (injected as SDL events), focus, pauses,
// the closing picture's time, file errors, the display option chosen for doubling and the
// sleep accounting.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "player/closing_picture.h"
#include "player/player.h"
#include "player/window.h"
#include "tests/testutil.h"

namespace {

using namespace vell;

// The test clock: KEPTimerRead follows it, and only the player's sleeps move it on.
uint32_t g_now = 1000;
bool NoCounter(uint64_t*) { return false; }
uint64_t ZeroCounter() { return 0; }
uint32_t NowMs() { return g_now; }
std::function<void()> g_on_sleep;
std::vector<uint32_t> g_sleeps;  // the sleeps asked for, in order
void FakeSleep(uint32_t ms) {
  g_now += ms;
  g_sleeps.push_back(ms);
  if (g_on_sleep) g_on_sleep();
}

struct FakeMovie {
  uint32_t width, height, frames;
};

// A scripted engine: movies by name, frames due every 40 ms, and a log of what was asked.
struct FakeEngine {
  std::map<std::string, FakeMovie> movies;
  std::vector<std::string> log;
  std::function<void(const std::string&)> on_log;
  std::map<DecoderHandle*, std::string> names;
  std::map<DecoderHandle*, uint32_t> due, decoded;
  uint32_t waits = 0;  // passes told to wait
  uint32_t copy_height = 0;
  uint32_t closing_opened_at = 0;

  void Log(const std::string& event) {
    log.push_back(event);
    if (on_log) on_log(event);
  }
  static FakeEngine* Of(void* c) { return static_cast<FakeEngine*>(c); }

  PlayerEngine Table() {
    PlayerEngine e{};
    e.context = this;
    e.presets = [](void*, const PlayerSettings&) {};
    e.open = [](void* c, const void* source, uint32_t flags) -> DecoderHandle* {
      FakeEngine* f = Of(c);
      std::string name;
      FakeMovie m;
      if (flags & OPEN_MEMORY) {
        name = "closing";
        m = {kClosingPictureWidth, kClosingPictureHeight, 1};
        f->closing_opened_at = g_now;
      } else if (flags & OPEN_FILE_HANDLE) {
        name = "fd";
        m = {64, 48, 2};
      } else {
        name = static_cast<const char*>(source);
        if (!f->movies.count(name)) {
          SetDecoderError("Error opening file.");
          f->Log("fail " + name);
          return nullptr;
        }
        m = f->movies[name];
      }
      uint32_t code = (flags & OPEN_SCALE_CODE) >> OPEN_SCALE_SHIFT;
      auto* h = new DecoderHandle{};
      h->width = m.width * (code == 3 || code == 4 || code == 5 ? 2 : 1);
      h->height = m.height * (code == 1 || code == 2 || code == 4 || code == 5 ? 2 : 1);
      h->frame_count = m.frames;
      h->current_frame = 1;
      h->open_flags = flags & OPEN_SCALE_CODE;
      f->names[h] = name;
      f->due[h] = g_now;
      f->decoded[h] = 0;
      f->Log("open " + name + (code ? " option " + std::to_string(code) : ""));
      return h;
    };
    e.close = [](void* c, DecoderHandle* h) {
      Of(c)->Log("close " + Of(c)->names[h]);
      delete h;
    };
    e.should_wait = [](void* c, DecoderHandle* h) {
      int wait = h->paused || int32_t(g_now - Of(c)->due[h]) < 0 ? 1 : 0;
      Of(c)->waits += uint32_t(wait);
      return wait;
    };
    e.decode_frame = [](void* c, DecoderHandle* h) {
      FakeEngine* f = Of(c);
      f->due[h] = g_now + 40;
      ++f->decoded[h];
      f->Log("frame " + f->names[h] + " " + std::to_string(h->current_frame));
      return 0;
    };
    e.copy_frame = [](void* c, DecoderHandle*, void*, int32_t, int32_t height, int32_t, int32_t, uint32_t) {
      Of(c)->copy_height = uint32_t(height);
      return 0;
    };
    e.changed_rects = [](void*, DecoderHandle* h, uint32_t) {
      h->rects[0] = {0, 0, int32_t(h->width), int32_t(h->height)};
      return 1;
    };
    e.next_frame = [](void*, DecoderHandle* h) { h->current_frame = h->current_frame % h->frame_count + 1; };
    e.set_paused = [](void* c, DecoderHandle* h, int paused) {
      if (h->paused != uint32_t(paused)) Of(c)->Log(std::string(paused ? "pause " : "resume ") + Of(c)->names[h]);
      h->paused = uint32_t(paused);
      return paused;
    };
    e.summary = [](void* c, DecoderHandle* h, const char* style, uint32_t, uint32_t, uint32_t, uint32_t* played) {
      FakeEngine* f = Of(c);
      *played = f->decoded[h];
      f->Log("summary " + f->names[h]);
      return "Summary of " + f->names[h] + ": " + std::to_string(*played) + " frames, " + style + "\n";
    };
    e.stats = [](void*, DecoderHandle* h, PlayerStats* s) { *s = PlayerStats{h->current_frame, 1, 40, 1, 1, 1, 0, 0, 0, 0, 0, 0}; };
    return e;
  }
};

void PushKey(SDL_Keycode key) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.keysym.sym = key;
  SDL_PushEvent(&ev);
}

void PushWindowEvent(SDL_Window* w, Uint8 event) {
  SDL_Event ev{};
  ev.type = SDL_WINDOWEVENT;
  ev.window.event = event;
  ev.window.windowID = SDL_GetWindowID(w);
  SDL_PushEvent(&ev);
}

class PlayerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    static const TimerClocks clocks = {NoCounter, ZeroCounter, NowMs};
    g_now = 1000;
    g_sleeps.clear();
    TimerSetClocks(&clocks);
    engine_.movies = {{"a.vel", {64, 48, 3}}, {"b.vel", {64, 48, 2}}, {"c.vel", {64, 48, 2}},
                      {"big.vel", {320, 240, 2}}, {"long.vel", {64, 48, 20}}};
  }
  void TearDown() override {
    g_on_sleep = nullptr;
    TimerSetClocks(nullptr);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  PlayerResult Play(const std::string& switches, const std::vector<std::string>& files) {
    PlayerSettings st;
    std::string s = switches;
    EXPECT_TRUE(ParsePlayerSwitches(&s, &st)) << switches;
    std::string error;
    window_ = CreatePlayerWindow(st, &error);
    EXPECT_NE(window_, nullptr) << error;
    table_ = engine_.Table();
    PlayerOptions o{&table_, nullptr, window_, FakeSleep};
    return RunPlayer(st, files, o);
  }

  // The log without the frame-by-frame and pause lines.
  std::vector<std::string> Opens() const {
    std::vector<std::string> out;
    for (const std::string& e : engine_.log)
      if (e.rfind("open", 0) == 0 || e.rfind("fail", 0) == 0) out.push_back(e);
    return out;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& e : engine_.log) n += e.rfind(prefix, 0) == 0;
    return n;
  }

  FakeEngine engine_;
  PlayerEngine table_{};
  SDL_Window* window_ = nullptr;
};

TEST_F(PlayerLoop, PlaylistsAndPlayCounts) {
  struct Case {
    const char* switches;
    std::vector<std::string> files;
    std::vector<std::string> opens;
    int frames;
  } cases[] = {
      {"", {"a.vel"}, {"open a.vel", "open closing"}, 3},
      {"/L3", {"a.vel"}, {"open a.vel", "open closing"}, 9},
      {"/L2", {"a.vel", "b.vel"}, {"open a.vel", "open b.vel", "open a.vel", "open b.vel", "open closing"}, 10},
      {"", {"a.vel", "b", "c.vel"}, {"open a.vel", "open b.vel", "open c.vel", "open closing"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    engine_.log.clear();
    PlayerResult r = Play(c.switches, c.files);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Opens(), c.opens);
    EXPECT_EQ(Count("frame ") - Count("frame closing"), c.frames);
    EXPECT_EQ(Count("close "), int(c.opens.size()));
  }
}

TEST_F(PlayerLoop, LoopingForeverEndsOnlyWithEscape) {
  // /L alone repeats the list without end: Escape in the fifth pass ends it.
  int passes = 0;
  engine_.on_log = [&](const std::string& e) {
    if (e == "open b.vel" && ++passes == 5) PushKey(SDLK_ESCAPE);
  };
  PlayerResult r = Play("/L /J", {"a.vel", "b.vel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(Opens().back(), "open closing");
}

TEST_F(PlayerLoop, EscapeInTheSecondOfThreeFilesShowsTheClosingPictureForItsTime) {
  engine_.on_log = [&](const std::string& e) {
    if (e == "frame b.vel 1") PushKey(SDLK_ESCAPE);
  };
  PlayerResult r = Play("/S", {"a.vel", "b.vel", "c.vel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Opens(), (std::vector<std::string>{"open a.vel", "open b.vel", "open closing"}));
  // The summary was taken when Escape was pressed, and is shown since /S was given.
  EXPECT_TRUE(r.show_summary);
  EXPECT_EQ(r.summary.rfind("Summary of b.vel: 1 frames", 0), 0u) << r.summary;
  EXPECT_GE(g_now - engine_.closing_opened_at, kClosingPictureMs);
  EXPECT_LT(g_now - engine_.closing_opened_at, kClosingPictureMs + 50);
}

TEST_F(PlayerLoop, EscapeOnTheClosingPictureClosesAtOnceAndDisabledKeysDoNothing) {
  engine_.on_log = [&](const std::string& e) {
    if (e == "frame closing 1") PushKey(SDLK_ESCAPE);
  };
  PlayerResult r = Play("", {"a.vel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(g_now - engine_.closing_opened_at, 100u);
  EXPECT_FALSE(r.show_summary);  // no /S

  // With /U7 neither Escape, "." nor Space has an effect.
  engine_.log.clear();
  engine_.on_log = [&](const std::string& e) {
    if (e == "frame a.vel 1") PushKey(SDLK_ESCAPE), PushKey(SDLK_PERIOD), PushKey(SDLK_SPACE);
  };
  r = Play("/U7", {"a.vel", "b.vel"});
  EXPECT_EQ(Opens(), (std::vector<std::string>{"open a.vel", "open b.vel", "open closing"}));
  EXPECT_EQ(Count("frame a.vel"), 3);
  EXPECT_EQ(Count("pause a.vel"), 1);  // only the pause at the end of the file
  EXPECT_GE(g_now - engine_.closing_opened_at, kClosingPictureMs);
}

TEST_F(PlayerLoop, SkipKeyEndsTheCurrentFileOnly) {
  engine_.on_log = [&](const std::string& e) {
    if (e == "frame a.vel 1") PushKey(SDLK_PERIOD);
  };
  PlayerResult r = Play("/J", {"a.vel", "b.vel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Count("frame a.vel"), 1);
  EXPECT_EQ(Count("frame b.vel"), 2);
}

TEST_F(PlayerLoop, SpacePausesUntilEnterAndFocusPausesWithoutJ) {
  uint32_t paused_at = 0;
  bool resumed = false;
  engine_.on_log = [&](const std::string& e) {
    if (e == "frame a.vel 2") PushKey(SDLK_SPACE);
    if (e == "pause a.vel" && !paused_at) paused_at = g_now;
  };
  g_on_sleep = [&] {
    if (paused_at && !resumed && g_now >= paused_at + 500) resumed = true, PushKey(SDLK_RETURN);
  };
  PlayerResult r = Play("/J", {"a.vel"});
  EXPECT_EQ(r.status, 0);
  ASSERT_NE(paused_at, 0u);
  // Nothing was decoded while paused; the third frame came after the resume.
  auto third = std::find(engine_.log.begin(), engine_.log.end(), "frame a.vel 3");
  auto resume = std::find(engine_.log.begin(), engine_.log.end(), "resume a.vel");
  ASSERT_NE(resume, engine_.log.end());
  EXPECT_LT(resume - engine_.log.begin(), third - engine_.log.begin());

  // Losing the focus pauses the video and regaining it resumes; with /J neither.
  for (const char* switches : {"", "/J"}) {
    SCOPED_TRACE(switches);
    engine_.log.clear();
    g_on_sleep = nullptr;
    engine_.on_log = [&](const std::string& e) {
      if (e == "frame a.vel 1") PushWindowEvent(window_, SDL_WINDOWEVENT_FOCUS_LOST);
      if (e == "pause a.vel" && Count("frame a.vel") == 1) PushWindowEvent(window_, SDL_WINDOWEVENT_FOCUS_GAINED);
    };
    Play(switches, {"a.vel"});
    EXPECT_EQ(Count("frame a.vel"), 3);
    EXPECT_EQ(Count("resume a.vel"), *switches ? 0 : 1);
  }
}

TEST_F(PlayerLoop, FilesThatCannotBeOpenedEndWithTheirMessage) {
  vtest::TempDir dir;
  std::string small = dir.File("small.bin");
  vtest::WriteFile(small, std::vector<uint8_t>(100, 1));
  struct Case {
    std::vector<std::string> files;
    const char* message;
  } cases[] = {
      {{"missing.vel"}, "Vell Error: Error opening file."},
      {{"a.vel", "missing"}, "Vell Error: Error opening file."},
      {{small + "|100"}, "Vell Error: Error opening file."},
      {{dir.File("none.bin") + "|0"}, "Vell Error: Error opening file."},
      {{":99999999999"}, "Vell Error: Error opening EXE file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.back());
    engine_.log.clear();
    testing::internal::CaptureStderr();
    PlayerResult r = Play("/S", c.files);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.show_summary);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(Count("open closing"), 0);
    EXPECT_EQ(Count("open "), Count("close "));
  }
  // An offset inside the file hands the file over at that offset.
  engine_.log.clear();
  EXPECT_EQ(Play("", {small + "|10"}).status, 0);
  EXPECT_EQ(Opens().front(), "open fd");
}

TEST_F(PlayerLoop, DoublingTargetOpensTheVideoWithTheDisplayOption) {
  PlayerResult r = Play("/W-2 /H-2", {"big.vel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Opens(), (std::vector<std::string>{"open big.vel", "open big.vel option 4", "open closing"}));
  // The closing picture came last, in a buffer of its own size; the movie's copies went
  // into a 640 x 480 buffer.
  EXPECT_EQ(engine_.copy_height, kClosingPictureHeight);
  engine_.log.clear();
  engine_.on_log = [&](const std::string& e) {
    if (e == "frame big.vel 1") {
      int w, h;
      SDL_GetWindowSize(window_, &w, &h);
      EXPECT_EQ(w, 640);
      EXPECT_EQ(h, 480);
      EXPECT_EQ(engine_.copy_height, 0u);  // not yet copied
    }
    if (e == "frame big.vel 2") {
      EXPECT_EQ(engine_.copy_height, 480u);
    }
  };
  engine_.copy_height = 0;
  Play("/W-2 /H-2", {"big.vel"});
}

TEST_F(PlayerLoop, FullScreenModeHoldsThePictureCentred) {
  // /D211: 1024 x 768 at 32 bits, the mode of SDL's dummy display.
  bool checked = false;
  engine_.on_log = [&](const std::string& e) {
    if (e != "frame big.vel 1") return;
    checked = true;
    EXPECT_TRUE(SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN);
    int w, h;
    SDL_GetWindowSize(window_, &w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 768);
  };
  PlayerResult r = Play("/D211", {"big.vel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(checked);
}

TEST_F(PlayerLoop, SleepsAreShortAndOwedTimeIsCarriedBoundedBy100Ms) {
  // Sleeps that come back early: each waiting pass owes 1 ms more, but no single sleep is
  // longer than 10 ms.
  int early = 0, sleeps_before_long = 0;
  uint32_t waits_at_long = 0, waits_after_long = 0;
  g_on_sleep = [&] {
    if (early < 30) {
      ++early;
      g_now -= g_sleeps.back();  // no time passed
    } else if (!waits_at_long) {
      // Then one sleep overruns by half a second: only 100 ms of it are paid back, by the
      // passes that follow without sleeping.
      g_now += 500;
      waits_at_long = engine_.waits;
      sleeps_before_long = int(g_sleeps.size());
    } else if (!waits_after_long) {
      waits_after_long = engine_.waits;
    }
  };
  PlayerResult r = Play("/J", {"long.vel"});
  EXPECT_EQ(r.status, 0);
  ASSERT_GT(g_sleeps.size(), 40u);
  EXPECT_EQ(*std::max_element(g_sleeps.begin(), g_sleeps.end()), 10u);
  EXPECT_EQ(std::vector<uint32_t>(g_sleeps.begin(), g_sleeps.begin() + 12),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10}));
  // -100 ms after the overrun: 101 waiting passes bring the debt back above zero.
  EXPECT_EQ(waits_after_long - waits_at_long, 101u);
  EXPECT_EQ(g_sleeps[size_t(sleeps_before_long)], 1u);
}

}  // namespace
