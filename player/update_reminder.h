// The update reminder: every so often, before a file is played, the player suggests
// looking for a newer version. It only compares dates and asks; it never looks anything up
// on the network itself, and a run without a user gets the default answer (No).
#pragma once

#include <string>

namespace vell {

constexpr char kBuildDate[] = "2002-04-29";  // the date of this version, as profile dates are written
constexpr char kLastVersionCheckKey[] = "LastVersionCheckDate";
constexpr char kMakerAddress[] = "https://www.vell-video.example";

struct CalendarDate {
  int year, month, day;
};

std::string FormatDate(const CalendarDate& d);  // "%04i-%02i-%02i"
CalendarDate Today();                           // the local date

// The two dates the reminder compares with: two months back (the day kept) and about a
// week back (seven days, or 23 days on in the month before when the day is 7 or less).
CalendarDate TwoMonthsBefore(const CalendarDate& d);
CalendarDate AboutAWeekBefore(const CalendarDate& d);

// What the reminder needs from outside (the profile, the user, the browser, a pause).
struct ReminderOps {
  void* context;
  std::string (*read_check_date)(void* context);  // the stored date, or the build date
  void (*write_check_date)(void* context, const std::string& date);
  bool (*ask)(void* context, const char* text, const char* caption);
  void (*open_page)(void* context, const std::string& url);
  void (*pause_ms)(void* context, unsigned ms);
};

enum ReminderResult { REMINDER_NOT_DUE, REMINDER_DECLINED, REMINDER_ACCEPTED };

// Runs the reminder for `today`. On REMINDER_ACCEPTED the update page has been opened and
// the player should close (exit status 1).
ReminderResult RunUpdateReminder(const CalendarDate& today, const ReminderOps& ops);

// The reminder over the user's profile, the platform's question and browser.
ReminderOps PlatformReminderOps();

// The address of the update page and of the maker's page from the closing picture.
std::string UpdatePageAddress();
std::string MakerPageAddress();

}  // namespace vell
