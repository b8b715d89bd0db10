// Fuzz target for the video decoder: arbitrary frame packets over small pictures of every
// version, with and without alpha and chroma. Every buffer has its exact size so that the
// sanitizers see any access outside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/idct.h"
#include "decoder/video.h"
#include "foundation/container.h"
#include "fuzz/fuzz_input.h"
#include "tests/bitwriter.h"

using namespace vell;

namespace {

using vfuzz::Source;

// A plane of mostly well-formed blocks chosen by the input, so that the fuzzer starts
// from deep inside the syntax rather than from its first fields.
std::vector<uint8_t> GeneratedPlane(Source& src, uint32_t width, uint32_t height) {
  vtest::PlaneWriter w(width, height / 8);
  w.options.fill_forms = src.Next() & 1;
  w.options.chunk_per_row = src.Next() & 1;
  for (int b = 0; b < kBundleCount; ++b) w.trees[b].set = int(src.Next() % 16);
  for (uint32_t r = 0; r < height / 8; ++r) {
    w.Row(r);
    for (uint32_t c = 0; c < width / 8; ++c) {
      const uint32_t kind = src.Next() % 12;
      int16_t coefs[64] = {};
      for (int i = 0; i < 4; ++i) coefs[src.Next() % 64] = int16_t(src.Signed(300));
      switch (kind) {
        case 0: w.Skip(); break;
        case 1: w.Motion(src.Signed(15), src.Signed(15)); break;
        case 2: w.Fill(int(src.Next())); break;
        case 3: {
          uint8_t rows[8];
          for (auto& v : rows) v = uint8_t(src.Next());
          w.Pattern(int(src.Next()), int(src.Next()), rows, src.Next() & 1);
          break;
        }
        case 4: {
          uint8_t raw[64];
          for (auto& v : raw) v = uint8_t(src.Next());
          w.RawBlock(raw, src.Next() & 1);
          break;
        }
        case 5: {
          std::vector<vtest::PlaneWriter::RunSpec> runs;
          int left = 64;
          while (left > 1) {
            const int len = std::min(left, 1 + int(src.Next() % 16));
            runs.push_back({true, len, {int(src.Next())}});
            left -= len;
          }
          w.RunBlock(int(src.Next() % 16), runs, left == 1 ? int(src.Next()) : -1, src.Next() & 1);
          break;
        }
        case 6: coefs[0] = int16_t(src.Next() * 8); w.Intra(coefs[0], coefs, int(src.Next() % 16), src.Next() & 1); break;
        case 7: coefs[0] = int16_t(src.Signed(1023)); w.Inter(src.Signed(15), src.Signed(15), coefs[0], coefs, int(src.Next() % 16)); break;
        case 8: {
          vtest::BitWriter& b = w.Residue(src.Signed(15), src.Signed(15));
          for (int i = 0; i < 4; ++i) b.Put(src.Next(), 8);
          break;
        }
        case 9: w.ScaledFill(int(src.Next())); break;
        case 10: w.ScaledLower(); break;
        default: w.Value(BUNDLE_BLOCK_TYPES, int(src.Next() % 16)); break;
      }
    }
  }
  return w.Bytes();
}

void Word(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t width = 1 + data[0] % 72, height = 1 + data[1] % 72;
  const uint8_t mode = data[2];
  const uint32_t tracks = data[3] % 3;
  data += 4, size -= 4;

  const PlaneGeometry g = ComputeGeometry(width, height);
  const size_t luma = size_t(g.luma_pitch) * g.luma_rows;
  const size_t chroma = size_t(g.chroma_width) * g.chroma_height;
  std::vector<uint8_t> set0(luma + 2 * chroma, 0x11), set1(luma + 2 * chroma, 0x22);
  std::vector<uint8_t> alpha0(luma, 0x33), alpha1(luma, 0x44);
  std::vector<uint8_t> map(size_t(g.mb_cols) * g.mb_rows, 0);
  std::vector<std::vector<uint8_t>> bundles(kBundleCount);
  VideoFrameContext ctx{};
  for (int i = 0; i < kBundleCount; ++i) {
    bundles[i].resize(BundleBufferSize(i, g.luma_pitch));
    ctx.bundle_buffers[i] = bundles[i].data();
  }
  // An exact copy of the packet so reads past its end are caught. With mode bit 7 the
  // input drives a generator of well-formed planes instead, with a few bytes flipped.
  std::vector<uint8_t> packet(data, data + size);
  if (mode & 128) {
    Source src{data, size};
    packet.clear();
    const bool old = mode & 1;
    if (mode & 16) {
      const auto a = GeneratedPlane(src, g.luma_width8, g.luma_height8);
      Word(packet, uint32_t(4 + a.size()));
      packet.insert(packet.end(), a.begin(), a.end());
    }
    const auto l = GeneratedPlane(src, g.luma_width8, g.luma_height8);
    if (!old) Word(packet, uint32_t(4 + l.size()));
    packet.insert(packet.end(), l.begin(), l.end());
    if (!(mode & 32)) {
      for (int k = 0; k < 2; ++k) {
        const auto c = GeneratedPlane(src, g.chroma_width, g.chroma_height);
        packet.insert(packet.end(), c.begin(), c.end());
      }
    }
    const uint32_t flips = src.Next() % 4;
    for (uint32_t i = 0; i < flips && !packet.empty(); ++i) {
      const size_t at = (src.Next() << 8 | src.Next()) % packet.size();
      packet[at] ^= uint8_t(1u << (src.Next() % 8));
    }
    for (uint32_t t = 0; t < tracks; ++t) packet.insert(packet.begin(), 4, 0);
  }

  ctx.packet = packet.data();
  ctx.packet_size = packet.size();
  ctx.track_count = tracks;
  ctx.coded_width = width;
  ctx.coded_height = height;
  ctx.luma_pitch = g.luma_pitch;
  ctx.luma_rows = g.luma_rows;
  ctx.changed_map = map.data();
  ctx.map_stride = g.mb_cols;
  ctx.open_flags = ((mode & 1) ? DECODE_OLD_BITSTREAM : 0) | ((mode & 2) ? OPEN_ALPHA : 0) |
                   ((mode & 4) ? OPEN_GRAYSCALE : 0) | ((mode & 8) ? OPEN_NO_MMX : 0);
  ctx.file_video_flags = ((mode & 16) ? VIDEO_ALPHA : 0) | ((mode & 32) ? VIDEO_GRAYSCALE : 0);

  // Two frames, the second predicting from the first; with mode bit 6 both frames use one
  // plane set, as a handle whose frames are all key frames does.
  const bool single = mode & 64;
  for (int frame = 0; frame < 2; ++frame) {
    std::vector<uint8_t>& dst = (frame == 0 || single) ? set0 : set1;
    std::vector<uint8_t>& ref = (frame == 0 && !single) ? set1 : set0;
    ctx.dest_planes = dst.data();
    ctx.ref_planes = ref.data();
    ctx.dest_alpha = frame == 0 ? alpha0.data() : alpha1.data();
    ctx.ref_alpha = frame == 0 ? alpha1.data() : alpha0.data();
    DecodeFrameVideo(ctx);
  }
  return 0;
}
