/*
 * Sends messages and Yes/No questions to an installed display table when it reports itself
 * available, and otherwise to stderr and the terminal. The table pointer is held atomically, and
 * each call loads it once into a local, so one call keeps using one table even if it is replaced
 * meanwhile. Opening a web page needs a display and hands the address to xdg-open through a
 * short-lived shell.
 */
#include "platform/message.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace vell {
namespace {

// The installed display table; null means there is none.
std::atomic<const PlatformDisplayOps*> g_display{nullptr};

}  // namespace

void PlatformSetDisplay(const PlatformDisplayOps* ops) { g_display.store(ops); }

bool PlatformHasDisplay() {
  const PlatformDisplayOps* d = g_display.load();
  return d && d->available();
}

void PlatformMessageBox(const char* text, const char* caption, MessageIcon icon) {
  const PlatformDisplayOps* d = g_display.load();
  // A message that the display does not show falls through to stderr.
  if (d && d->available() && d->message(text ? text : "", caption ? caption : "", icon)) return;
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
}

bool PlatformAskYesNo(const char* text, const char* caption, bool default_yes) {
  const PlatformDisplayOps* d = g_display.load();
  if (d && d->available()) {
    int answer = d->ask(text ? text : "", caption ? caption : "", default_yes);
    // An answer of -1 means the display could not ask, so the question goes to the terminal
    // instead.
    if (answer >= 0) return answer == 1;
  }
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  if (!isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "(answered %s: no one to ask)\n", default_yes ? "Yes" : "No");
    return default_yes;
  }
  std::fprintf(stderr, "%s ", default_yes ? "[Y/n]" : "[y/N]");
  std::fflush(stderr);
  char line[64];
  // End of input takes the default. Only the first character counts, so "yes" and "Y" both mean
  // Yes, and an empty line gives the default.
  if (!std::fgets(line, sizeof line, stdin)) return default_yes;
  char first = char(std::tolower(static_cast<unsigned char>(line[0])));
  if (first == 'y') return true;
  if (first == 'n') return false;
  return default_yes;
}

bool PlatformOpenWebPage(const char* url) {
  if (!url || !PlatformHasDisplay()) return false;
  // A shell that starts xdg-open in the background and ends at once, so that neither a
  // slow browser nor a zombie process is left to this program.
  const char* argv[] = {"/bin/sh", "-c", "xdg-open \"$1\" >/dev/null 2>&1 &", "sh", url, nullptr};
  pid_t pid;
  // The address travels as the shell's $1, with "sh" as $0, so the shell never parses it as a
  // command.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This is the shell's exit status, which only tells whether the background job was started.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vell
