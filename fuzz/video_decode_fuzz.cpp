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

using namespace vell;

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
  // An exact copy of the packet so reads past its end are caught.
  std::vector<uint8_t> packet(data, data + size);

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
