/*
 * Decides when to suggest looking for a newer version, and does the asking through the ReminderOps
 * function table. The dates are compared as zero-padded "YYYY-MM-DD" strings, so string order is
 * date order. The reminder is due only when the build date is over two months old and the last
 * check is over about a week old. PlatformReminderOps binds the table to the profile, a yes/no
 * question, the browser and a sleep, so tests can pass their own table.
 */
#include "player/update_reminder.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/message.h"
#include "platform/profile.h"
#include "player/settings.h"

namespace vell {

std::string FormatDate(const CalendarDate& d) {
  char text[40];
  std::snprintf(text, sizeof text, "%04i-%02i-%02i", d.year, d.month, d.day);
  return text;
}

CalendarDate Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// No day is clamped, so 2024-04-30 gives 2024-02-30. That value is only used as a string to
// compare against, where it still sorts in the right place.
CalendarDate TwoMonthsBefore(const CalendarDate& d) {
  CalendarDate r = d;
  r.month -= 2;
  if (r.month < 1) r.month += 12, r.year -= 1;
  return r;
}

CalendarDate AboutAWeekBefore(const CalendarDate& d) {
  CalendarDate r = d;
  if (r.day > 7) {
    r.day -= 7;
    return r;
  }
  // Days 1 to 7 move to the month before, 23 days later: 2024-03-05 gives 2024-02-28, and a
  // January date gives December of the previous year.
  r.day += 23;
  r.month -= 1;
  if (r.month < 1) r.month = 12, r.year -= 1;
  return r;
}

std::string UpdatePageAddress() { return std::string(kMakerAddress) + "/scripts/vellver.asp?ver=" + kPlayerVersion; }
std::string MakerPageAddress() { return std::string(kMakerAddress) + "/?from=vellplay&ver=" + kPlayerVersion; }

ReminderResult RunUpdateReminder(const CalendarDate& today, const ReminderOps& ops) {
  const std::string now = FormatDate(today);
  // The build date must be earlier than two months ago; until then no other check happens.
  if (!(std::string(kBuildDate) < FormatDate(TwoMonthsBefore(today)))) return REMINDER_NOT_DUE;
  // The platform's reader falls back to the build date, so a profile with no stored date is
  // handled like one last checked at build time.
  if (!(ops.read_check_date(ops.context) < FormatDate(AboutAWeekBefore(today)))) return REMINDER_NOT_DUE;
  // The date is written before asking, so a No answer also holds the reminder off for about
  // another week.
  ops.write_check_date(ops.context, now);
  bool yes = ops.ask(ops.context,
                     "It's been a while since you checked for a more recent Vell version.\n\n"
                     "Would you like to check for a newer version of Vell on the Internet?\n\n"
                     "If you choose to check for a new version, Vell will close to allow the update to install.",
                     "New version check...");
  if (!yes) return REMINDER_DECLINED;
  ops.open_page(ops.context, UpdatePageAddress());
  ops.pause_ms(ops.context, 250);
  ops.write_check_date(ops.context, now);
  return REMINDER_ACCEPTED;
}

ReminderOps PlatformReminderOps() {
  return {nullptr,
          [](void*) {
            char date[64];
            // kBuildDate is the default when the profile has no entry for the key.
            ProfileGetString(kProfileSection, kLastVersionCheckKey, kBuildDate, date, sizeof date);
            return std::string(date);
          },
          [](void*, const std::string& date) { ProfileWriteString(kProfileSection, kLastVersionCheckKey, date.c_str()); },
          [](void*, const char* text, const char* caption) { return PlatformAskYesNo(text, caption, false); },
          [](void*, const std::string& url) {
            // Without a display there is no browser to hand the page to: the address is shown.
            if (!PlatformOpenWebPage(url.c_str())) std::fprintf(stderr, "Update page: %s\n", url.c_str());
          },
          [](void*, unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

}  // namespace vell
