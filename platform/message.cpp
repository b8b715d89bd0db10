#include "platform/message.h"

#include <cstdio>

namespace vell {

void PlatformMessageBox(const char* text, const char* caption, MessageIcon icon) {
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
}

}  // namespace vell
