// velldump info FILE.vel [--json]: the header, the audio track table and facts from the
// frame index of a Vell file, as the decoder sees them.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/handle.h"
#include "tools/velldump/velldump.h"

namespace velldump {
namespace {

using namespace vell;

// One row of the track table; transform always points at a string literal, so the struct needs no
// ownership.
struct TrackFacts {
  uint32_t id, rate, channels, bits, max_decoded;
  const char* transform;
};

// Holds everything printed, so the decoder handle can be closed before any output is made.
struct Facts {
  std::string signature;
  uint32_t body_size, frame_count, largest_frame_size, index_capacity;
  uint32_t width, height, display_width, display_height, scale_code;
  uint32_t rate_numerator, rate_denominator, video_flags;
  std::vector<TrackFacts> tracks;
  uint32_t key_frames = 0;
  uint32_t largest_frame_bytes = 0, largest_frame = 0;  // 1-based
  uint32_t peak_data_rate, peak_frame;                  // bytes per second, 1-based start
  uint64_t average_data_rate, average_frame_size;
};

Facts Collect(const DecoderHandle* h, const uint8_t* header) {
  Facts f;
  // The first 4 header bytes are taken as they are and may not be printable; only the JSON output
  // escapes them.
  f.signature.assign(reinterpret_cast<const char*>(header), 4);
  VellHeader hdr = ParseHeader(header);
  f.body_size = h->body_size;
  f.frame_count = h->frame_count;
  f.largest_frame_size = h->largest_frame_size;
  f.index_capacity = h->index_capacity;
  f.width = h->coded_width;
  f.height = h->coded_height;
  f.display_width = h->width;
  f.display_height = h->height;
  f.scale_code = (h->open_flags & OPEN_SCALE_CODE) >> OPEN_SCALE_SHIFT;
  f.rate_numerator = h->file_rate_numerator;
  f.rate_denominator = h->file_rate_denominator;
  f.video_flags = hdr.video_flags;
  for (uint32_t t = 0; t < h->track_count; ++t) {
    uint32_t format = h->track_format[t];
    // Tracks the decoder cannot decode report "none"; decodable ones report "DCT" or "DFT"
    // according to TrackIsDct.
    const char* kind = !TrackDecodable(format) ? "none" : TrackIsDct(format) ? "DCT" : "DFT";
    f.tracks.push_back({h->track_id[t], TrackRate(format), TrackChannels(format),
                        (format & TRACK_16BIT) ? 16u : 8u, h->track_max_decoded[t], kind});
  }
  for (uint32_t k = 0; k < h->frame_count; ++k) {
    if (FrameIsKey(h, k)) ++f.key_frames;
    uint32_t size = FramePacketSize(h, k);
    // k == 0 seeds the result even if frame 0 is empty, and the strict > keeps the earliest of
    // equal sizes: sizes 5, 9, 9 give 9 bytes at frame 2.
    if (size > f.largest_frame_bytes || k == 0) {
      f.largest_frame_bytes = size;
      f.largest_frame = k + 1;
    }
  }
  f.peak_data_rate = h->peak_window_bytes;
  // The peak window's starting frame is converted to 1-based numbering.
  f.peak_frame = h->peak_window_frame + 1;
  // As the playback summary computes them: D = body_size - offset of frame 0.
  uint64_t d = h->body_size > FrameOffset(h, 0) ? h->body_size - FrameOffset(h, 0) : 0;
  // Average rate is D * numerator / (frame_count * denominator) in 64 bits: D = 300000, rate 30/1
  // and 100 frames give 90000 bytes/sec, and average frame size 300000 / 100 = 3000 bytes.
  uint64_t denominator = uint64_t(h->frame_count) * h->file_rate_denominator;
  f.average_data_rate = d * h->file_rate_numerator / denominator;
  f.average_frame_size = d / h->frame_count;
  return f;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

void PrintText(const std::string& file, const Facts& f) {
  std::printf("File: %s\n", file.c_str());
  std::printf("Signature: %s\n", f.signature.c_str());
  std::printf("Body size: %u bytes\n", f.body_size);
  std::printf("Picture: %u x %u (shown at %u x %u, scale code %u)\n", f.width, f.height, f.display_width,
              f.display_height, f.scale_code);
  // The rate appears both as the stored ratio and as a decimal with 3 places.
  std::printf("Frame rate: %u/%u (%.3f frames/sec)\n", f.rate_numerator, f.rate_denominator,
              double(f.rate_numerator) / f.rate_denominator);
  std::printf("Video flags: 0x%08X%s%s\n", f.video_flags, (f.video_flags & VIDEO_ALPHA) ? " alpha" : "",
              (f.video_flags & VIDEO_GRAYSCALE) ? " grayscale" : "");
  std::printf("Index capacity: %u\n", f.index_capacity);
  std::printf("Largest frame size (header): %u bytes\n", f.largest_frame_size);
  std::printf("Audio tracks: %zu\n", f.tracks.size());
  for (size_t i = 0; i < f.tracks.size(); ++i) {
    const TrackFacts& t = f.tracks[i];
    std::printf("  track %zu: id %u, %u Hz, %u channel%s, %u-bit, transform %s, largest decoded packet %u bytes\n", i,
                t.id, t.rate, t.channels, t.channels == 1 ? "" : "s", t.bits, t.transform, t.max_decoded);
  }
  std::printf("Frames: %u\n", f.frame_count);
  std::printf("Key frames: %u\n", f.key_frames);
  std::printf("Largest frame: %u bytes (frame: %u)\n", f.largest_frame_bytes, f.largest_frame);
  std::printf("Peak data rate: %u bytes/sec (frame: %u)\n", f.peak_data_rate, f.peak_frame);
  std::printf("Average data rate: %" PRIu64 " bytes/sec\n", f.average_data_rate);
  std::printf("Average frame size: %" PRIu64 " bytes\n", f.average_frame_size);
}

// Builds the JSON by hand: a comma goes before each track after the first, and the closing bracket
// moves to its own line only when there were tracks, so an empty table prints "[]".
void PrintJson(const std::string& file, const Facts& f) {
  std::printf("{\n  \"file\": %s,\n  \"signature\": %s,\n", JsonString(file).c_str(), JsonString(f.signature).c_str());
  std::printf("  \"body_size\": %u,\n  \"frame_count\": %u,\n  \"largest_frame_size\": %u,\n  \"index_capacity\": %u,\n",
              f.body_size, f.frame_count, f.largest_frame_size, f.index_capacity);
  std::printf("  \"width\": %u,\n  \"height\": %u,\n  \"display_width\": %u,\n  \"display_height\": %u,\n"
              "  \"scale_code\": %u,\n",
              f.width, f.height, f.display_width, f.display_height, f.scale_code);
  // video_flags is printed in decimal here, while the text output shows it in hex.
  std::printf("  \"rate_numerator\": %u,\n  \"rate_denominator\": %u,\n  \"video_flags\": %u,\n", f.rate_numerator,
              f.rate_denominator, f.video_flags);
  std::printf("  \"alpha\": %s,\n  \"grayscale\": %s,\n", (f.video_flags & VIDEO_ALPHA) ? "true" : "false",
              (f.video_flags & VIDEO_GRAYSCALE) ? "true" : "false");
  std::printf("  \"tracks\": [");
  for (size_t i = 0; i < f.tracks.size(); ++i) {
    const TrackFacts& t = f.tracks[i];
    std::printf("%s\n    {\"index\": %zu, \"id\": %u, \"rate\": %u, \"channels\": %u, \"bits\": %u, "
                "\"transform\": \"%s\", \"max_decoded\": %u}",
                i ? "," : "", i, t.id, t.rate, t.channels, t.bits, t.transform, t.max_decoded);
  }
  std::printf("%s],\n", f.tracks.empty() ? "" : "\n  ");
  std::printf("  \"frames\": {\"count\": %u, \"key_frames\": %u, \"largest_frame_bytes\": %u, \"largest_frame\": %u, "
              "\"peak_data_rate\": %u, \"peak_frame\": %u, \"average_data_rate\": %" PRIu64
              ", \"average_frame_size\": %" PRIu64 "}\n}\n",
              f.frame_count, f.key_frames, f.largest_frame_bytes, f.largest_frame, f.peak_data_rate, f.peak_frame,
              f.average_data_rate, f.average_frame_size);
}

// --json may appear anywhere; every other word, switches included, counts as a file, and exactly
// one is required.
int Info(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json")
      json = true;
    else
      files.push_back(a);
  }
  if (files.size() != 1) {
    std::fprintf(stderr, "usage: velldump info FILE.vel [--json]\n");
    return 2;
  }
  const std::string& file = files[0];
  DecoderHandle* h = DecoderOpenFile(file.c_str(), OPEN_NO_THREAD | OPEN_NO_FILL);
  if (!h) {
    std::fprintf(stderr, "%s\n", GetDecoderError());
    return 1;
  }
  // The decoder accepted the file, so its first 44 bytes are the header.
  uint8_t header[kHeaderSize] = {};
  // The file is read a second time, apart from the decoder, for the raw signature bytes and the
  // header's video flags; a short read leaves the zero-filled rest of the buffer.
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(header), kHeaderSize);
  Facts f = Collect(h, header);
  // The handle is closed before printing; Facts already holds every value the output uses.
  DecoderClose(h);
  if (json)
    PrintJson(file, f);
  else
    PrintText(file, f);
  return 0;
}

}  // namespace

VELLDUMP_COMMAND("info", "info FILE.vel [--json]", Info);

}  // namespace velldump
