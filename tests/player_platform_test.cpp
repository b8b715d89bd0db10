// The player's platform side: the profile file, messages and questions without a display,
// and the update reminder's dates and decisions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/profile.h"
#include "player/update_reminder.h"
#include "tests/testutil.h"

namespace {

using namespace vell;

// Section and key names match without regard to case, and blanks around the key and value, plus a
// trailing carriage return, are trimmed. Lines without "=" are skipped. A second header of the
// same section is searched as well, even with a comment after it. A key under [Other] is not found
// in Kestrune, and empty text yields the default.
TEST(Profile, LookupFindsKeysOfTheirSectionOnly) {
  const std::string text =
      "; settings\n[Other]\nVellQuickPlay=/L\n[kestrune]\n  vellquickplay =  /Q /S  \r\nJPEGLevel=80\n"
      "broken line\n[Kestrune] ; the toolkit's\nLastVersionCheckDate=2024-01-02\n";
  EXPECT_EQ(ProfileLookup(text, "Kestrune", "VellQuickPlay", "none"), "/Q /S");
  EXPECT_EQ(ProfileLookup(text, "Kestrune", "LastVersionCheckDate", "none"), "2024-01-02");
  EXPECT_EQ(ProfileLookup(text, "Kestrune", "Missing", "none"), "none");
  EXPECT_EQ(ProfileLookup(text, "Absent", "VellQuickPlay", "none"), "none");
  EXPECT_EQ(ProfileLookup("", "Kestrune", "VellQuickPlay", ""), "");
}

// The cases cover four situations. Empty text gets a new section. An existing key is replaced
// where it stands. A new key goes after the section's last entry, ahead of the blank line. Text
// without a final newline gets one before the appended section.
TEST(Profile, UpdateReplacesAddsAndKeepsEverythingElse) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "[Kestrune]\nLastVersionCheckDate=2024-05-20\n"},
      {"[Kestrune]\nLastVersionCheckDate=2002-04-29\nJPEGLevel=80\n",
       "[Kestrune]\nLastVersionCheckDate=2024-05-20\nJPEGLevel=80\n"},
      {"; mine\n[Kestrune]\nJPEGLevel=80\n\n[Other]\nx=1\n",
       "; mine\n[Kestrune]\nJPEGLevel=80\nLastVersionCheckDate=2024-05-20\n\n[Other]\nx=1\n"},
      {"[Other]\nx=1", "[Other]\nx=1\n[Kestrune]\nLastVersionCheckDate=2024-05-20\n"},
  };
  for (const Case& c : cases) {
    std::string after = ProfileUpdate(c.before, "Kestrune", "LastVersionCheckDate", "2024-05-20");
    EXPECT_EQ(after, c.after) << c.before;
    EXPECT_EQ(ProfileLookup(after, "Kestrune", "LastVersionCheckDate", ""), "2024-05-20");
  }
  // A value never spills onto a line of its own.
  std::string multi = ProfileUpdate("", "Kestrune", "VellQuickPlay", "/Q\n[Evil]\nx=1");
  // The injected header must not be readable as a section of its own.
  EXPECT_EQ(ProfileLookup(multi, "Evil", "x", "none"), "none");
}

// The path comes from KESTRUNE_PROFILE, and its folders do not exist yet, so the write must create
// them. The count returned is the number of characters copied, 7 for the default while the file is
// missing.
TEST(Profile, FileRoundTripThroughTheEnvironmentPath) {
  vtest::TempDir dir;
  std::string path = dir.File("sub/folder/profile.ini");
  setenv("KESTRUNE_PROFILE", path.c_str(), 1);
  EXPECT_EQ(ProfilePath(), path);
  char value[16];
  EXPECT_EQ(ProfileGetString("Kestrune", "VellQuickPlay", "default", value, sizeof value), 7u);
  EXPECT_STREQ(value, "default");
  ASSERT_TRUE(ProfileWriteString("Kestrune", "VellQuickPlay", "/Q /L"));
  ASSERT_TRUE(ProfileWriteString("Kestrune", "LastVersionCheckDate", "2024-05-20"));
  EXPECT_EQ(ProfileGetString("Kestrune", "VellQuickPlay", "", value, sizeof value), 5u);
  EXPECT_STREQ(value, "/Q /L");
  EXPECT_EQ(ProfileGetString("kestrune", "lastversioncheckdate", "", value, sizeof value), 10u);
  EXPECT_STREQ(value, "2024-05-20");
  // A value longer than the buffer is cut short.
  char small[4];
  // A 4-byte buffer holds three characters and the terminator, so 3 comes back rather than the
  // value's full length of 10.
  EXPECT_EQ(ProfileGetString("Kestrune", "LastVersionCheckDate", "", small, sizeof small), 3u);
  EXPECT_STREQ(small, "202");
  unsetenv("KESTRUNE_PROFILE");
}

// Runs fn with stdin read from /dev/null, as in an unattended run.
template <typename Fn>
void WithoutTerminal(Fn fn) {
  // Stdin is duplicated first so that it can be restored after fn. Reading from /dev/null gives an
  // immediate end of input, so a question falls back to its default answer.
  int saved = dup(STDIN_FILENO);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, STDIN_FILENO);
  close(null);
  fn();
  dup2(saved, STDIN_FILENO);
  close(saved);
}

// Without a display, a message is written to stderr as "caption: text". A question answers false
// unless its third argument asks for true.
TEST(PlatformMessages, WithoutADisplayTextGoesToStderrAndQuestionsTakeTheDefault) {
  PlatformSetDisplay(nullptr);
  EXPECT_FALSE(PlatformHasDisplay());
  testing::internal::CaptureStderr();
  PlatformMessageBox("Not a Vell file.", "Vell Error", MESSAGE_ERROR);
  WithoutTerminal([] {
    EXPECT_FALSE(PlatformAskYesNo("Check now?", "New version check..."));
    EXPECT_TRUE(PlatformAskYesNo("Go on?", "Question", true));
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Vell Error: Not a Vell file.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("New version check...: Check now?\n"), std::string::npos) << err;
  EXPECT_FALSE(PlatformOpenWebPage("https://www.vell-video.example/"));  // never without a display
}

TEST(PlatformMessages, AnInstalledDisplayAnswersAndFallsBackWhenItCannot) {
  static int shown = 0;
  static int answer = 1;
  // The three entries are: whether a display exists, showing a message box, and asking a question.
  // The question returns 1 for yes, 0 for no and -1 when no box could be shown.
  static const PlatformDisplayOps ops = {
      [] { return true; },
      [](const char*, const char*, MessageIcon) { return ++shown, true; },
      [](const char*, const char*, bool) { return answer; }};
  PlatformSetDisplay(&ops);
  PlatformMessageBox("text", "caption", MESSAGE_INFO);
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(PlatformAskYesNo("q", "c"));
  answer = -1;  // the box could not be shown: the terminal rule applies
  WithoutTerminal([] { EXPECT_FALSE(PlatformAskYesNo("q", "c")); });
  PlatformSetDisplay(nullptr);
}

// Two months back keeps the day and crosses year ends, as 2024-01-03 goes to 2023-11-03. The week
// back is seven days in most cases, but 2024-01-03 goes to 2023-12-26, eight days earlier.
TEST(UpdateReminder, DatesBackTwoMonthsAndAboutAWeek) {
  struct Case {
    CalendarDate today;
    const char* two_months;
    const char* week;
  } cases[] = {
      {{2024, 5, 20}, "2024-03-20", "2024-05-13"},
      {{2024, 5, 7}, "2024-03-07", "2024-04-30"},
      {{2024, 2, 10}, "2023-12-10", "2024-02-03"},
      {{2024, 1, 3}, "2023-11-03", "2023-12-26"},
      {{2024, 3, 8}, "2024-01-08", "2024-03-01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDate(TwoMonthsBefore(c.today)), c.two_months) << FormatDate(c.today);
    EXPECT_EQ(FormatDate(AboutAWeekBefore(c.today)), c.week) << FormatDate(c.today);
  }
}

// The ops table carries this object as its context and records each call as an event string. The
// stored string is what the reminder reads as its last check date.
struct FakeUser {
  std::string stored;
  bool yes = false;
  std::vector<std::string> events;
  ReminderOps Ops() {
    return {this,
            [](void* c) { return static_cast<FakeUser*>(c)->stored; },
            [](void* c, const std::string& d) { static_cast<FakeUser*>(c)->events.push_back("write " + d); },
            [](void* c, const char* text, const char* caption) {
              auto* u = static_cast<FakeUser*>(c);
              u->events.push_back(std::string("ask ") + caption);
              // Every question must begin with this fixed sentence, whatever the case.
              EXPECT_EQ(std::string(text).rfind("It's been a while since you checked", 0), 0u);
              return u->yes;
            },
            [](void* c, const std::string& url) { static_cast<FakeUser*>(c)->events.push_back("open " + url); },
            [](void* c, unsigned ms) { static_cast<FakeUser*>(c)->events.push_back("pause " + std::to_string(ms)); }};
  }
};

// With today 2024-05-20, the stored dates 05-14 and 05-13 are not due and trigger no calls at all.
// From 05-12 on, today's date is written before the question is asked. A yes then opens the page,
// pauses 250 ms and writes the date a second time.
TEST(UpdateReminder, AsksOnceAWeekAndOpensThePageOnYes) {
  const CalendarDate today{2024, 5, 20};
  struct Case {
    std::string stored;
    bool yes;
    ReminderResult result;
    std::vector<std::string> events;
  } cases[] = {
      {"2024-05-14", false, REMINDER_NOT_DUE, {}},
      {"2024-05-13", false, REMINDER_NOT_DUE, {}},
      {"2024-05-12", false, REMINDER_DECLINED, {"write 2024-05-20", "ask New version check..."}},
      {kBuildDate, true, REMINDER_ACCEPTED,
       {"write 2024-05-20", "ask New version check...",
        "open https://www.vell-video.example/scripts/vellver.asp?ver=1.5e", "pause 250", "write 2024-05-20"}},
  };
  for (const Case& c : cases) {
    FakeUser user{c.stored, c.yes, {}};
    EXPECT_EQ(RunUpdateReminder(today, user.Ops()), c.result) << c.stored;
    EXPECT_EQ(user.events, c.events) << c.stored;
  }
  // Within two months of the build date nothing is even read.
  FakeUser early{"", true, {}};
  // Only the date is passed here; the empty event list shows that not even the stored date was
  // read.
  EXPECT_EQ(RunUpdateReminder({2002, 6, 28}, early.Ops()), REMINDER_NOT_DUE);
  EXPECT_TRUE(early.events.empty());
}

}  // namespace
