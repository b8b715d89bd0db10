// velldump info: the facts it prints for a known file, and the decoder's refusal texts
// for damaged ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/handle.h"
#include "tests/testutil.h"
#include "tests/vell_builder.h"

namespace {

using namespace vell;

// Two tracks, six frames at 2 frames per second. Layout: tables end at 44 + 24 + 28 = 96;
// packets of 100, 200, 40, 400, 60, 80 bytes; key frames 1 and 4; the file is 976 bytes.
vtest::VellFileSpec InfoSpec() {
  vtest::VellFileSpec spec;
  spec.width = 320;
  spec.height = 200;
  spec.rate_numerator = 2;
  spec.rate_denominator = 1;
  // Track fields in the order the printed lines bear out: largest decoded packet, format word, id.
  spec.tracks.push_back({4096, 22050 | TRACK_DCT | TRACK_16BIT | TRACK_STEREO, 7});
  spec.tracks.push_back({1000, 11025 | TRACK_DFT, 0});
  const uint32_t sizes[] = {100, 200, 40, 400, 60, 80};
  // Key frames at k = 0 and 3 are frames 1 and 4 when counted from 1.
  for (uint32_t k = 0; k < 6; ++k) spec.frames.push_back({vtest::PatternPacket(k, sizes[k]), k == 0 || k == 3});
  return spec;
}

// Returns stdout and stderr together and stores the exit status in *status.
std::string Velldump(const std::string& args, int* status) {
  std::string out;
  *status = vtest::RunCommand(vtest::BuiltProgram("tools/velldump") + " " + args + " 2>&1", &out);
  return out;
}

TEST(VelldumpInfo, PrintsHeaderTracksAndIndexFacts) {
  vtest::TempDir dir;
  std::vector<uint8_t> image = vtest::WriteVell(dir.File("i.vel"), InfoSpec());
  ASSERT_EQ(image.size(), 976u);
  int status;
  std::string out = Velldump("info " + dir.File("i.vel"), &status);
  EXPECT_EQ(status, 0) << out;
  // Each line is looked for as a substring; the body size is the 976-byte file less 8.
  const char* lines[] = {
      "Signature: VELi\n",
      "Body size: 968 bytes\n",
      "Picture: 320 x 200 (shown at 320 x 200, scale code 0)\n",
      "Frame rate: 2/1",
      "Audio tracks: 2\n",
      "  track 0: id 7, 22050 Hz, 2 channels, 16-bit, transform DCT, largest decoded packet 4096 bytes\n",
      "  track 1: id 0, 11025 Hz, 1 channel, 8-bit, transform DFT, largest decoded packet 1000 bytes\n",
      "Frames: 6\n",
      "Key frames: 2\n",
      "Largest frame: 400 bytes (frame: 4)\n",
      // Windows of 2 frames over the stored entries 97, 196, 396, 437, 836, 896, 976:
      // 299, 241, 440, 459 -> the busiest starts at frame 4.
      "Peak data rate: 459 bytes/sec (frame: 4)\n",
      // (968 - 96) bytes over 6 frames at 2 frames per second.
      "Average data rate: 290 bytes/sec\n",
      "Average frame size: 145 bytes\n",
  };
  for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
}

TEST(VelldumpInfo, Json) {
  vtest::TempDir dir;
  vtest::WriteVell(dir.File("i.vel"), InfoSpec());
  int status;
  std::string out = Velldump("info --json " + dir.File("i.vel"), &status);
  EXPECT_EQ(status, 0) << out;
  const char* parts[] = {"\"signature\": \"VELi\"", "\"frame_count\": 6", "\"body_size\": 968",
                         "{\"index\": 1, \"id\": 0, \"rate\": 11025, \"channels\": 1, \"bits\": 8, \"transform\": "
                         "\"DFT\", \"max_decoded\": 1000}",
                         "\"key_frames\": 2", "\"largest_frame\": 4", "\"peak_data_rate\": 459", "\"peak_frame\": 4",
                         "\"average_data_rate\": 290", "\"alpha\": false"};
  for (const char* p : parts) EXPECT_NE(out.find(p), std::string::npos) << p << "\n---\n" << out;
  int depth = 0;
  // Brackets must balance and the text must open with '{'.
  for (char c : out) depth += (c == '{' || c == '[') - (c == '}' || c == ']');
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(out.front(), '{');
}

TEST(VelldumpInfo, DamagedFilesPrintTheDecoderErrorAndFail) {
  vtest::TempDir dir;
  vtest::VellFileSpec spec = InfoSpec();
  // Each case overwrites one 32-bit word, or truncates when value is ~0: index entry 3 (437) drops
  // to 100, below entry 2 (396); entry 6 (976) points past the file; the recorded largest frame
  // drops below 400; the file is cut from 976 to 900, or to 10 bytes.
  struct {
    const char* name;
    uint64_t offset;  // word to overwrite (or truncate to, when value is ~0)
    uint32_t value;
    const char* error;
  } cases[] = {
      {"signature", 0, 0x58454C56, "Not a Vell file."},
      {"no_frames", 8, 0, "The file doesn't contain any compressed frames yet."},
      {"zero_rate_denominator", 32, 0, kErrorFrameRate},
      {"index_capacity", 16, 0x7FFFFFFF, kErrorTables},
      {"track_count", 40, 0x10000000, kErrorTables},
      {"index_backwards", vtest::IndexEntryOffset(spec, 3), 100, kErrorIndex},
      {"index_past_end", vtest::IndexEntryOffset(spec, 6), 5000, kErrorIndex},
      {"largest_frame", 12, 200, kErrorLargestFrame},
      {"truncated", 900, ~0u, kErrorBodySize},
      {"tiny", 10, ~0u, "Not a Vell file."},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh image, so the damage does not build up.
    std::vector<uint8_t> image = vtest::BuildVell(spec);
    if (c.value == ~0u)
      image.resize(c.offset);
    else
      vtest::PutWord(image, c.offset, c.value);
    vtest::WriteFile(dir.File("d.vel"), image);
    int status;
    std::string out = Velldump("info " + dir.File("d.vel"), &status);
    EXPECT_EQ(status, 1) << c.name;
    // The output must be exactly the error line and nothing else.
    EXPECT_EQ(out, std::string(c.error) + "\n") << c.name;
  }
  int status;
  EXPECT_EQ(Velldump("info " + dir.File("missing.vel"), &status), "Error opening file.\n");
  EXPECT_EQ(status, 1);
  // With no file argument, info exits with status 2.
  Velldump("info", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
