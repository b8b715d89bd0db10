// Shared part of the velldump commands that convert decoded frames to pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/handle.h"

namespace velldump {

struct ConvertOptions {
  int format = -1;     // destination format code 1 to 15
  int option = 0;      // display option 0 to 7
  bool grey = false;
  bool portable = false;
};

// Parses --format CODE, --option N, --grey and --portable out of args; the other words are
// left in *rest. Returns false (with a message) on a bad or missing value.
bool ParseConvertOptions(const std::vector<std::string>& args, ConvertOptions* o,
                         std::vector<std::string>* rest, bool need_format);

// Opens the file for decoding (no threads), with the alpha plane when the format uses it.
vell::DecoderHandle* OpenForConvert(const std::string& path, const ConvertOptions& o);

// Display size of the option for the handle's picture.
void DisplaySize(const vell::DecoderHandle* h, const ConvertOptions& o, int* w, int* h_out);

// Converts the handle's current picture into a tightly packed buffer of the display size
// (YV12: Y, then V, then U).
std::vector<uint8_t> ConvertCurrent(const vell::DecoderHandle* h, const ConvertOptions& o);

}  // namespace velldump
