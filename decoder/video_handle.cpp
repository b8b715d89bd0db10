// Video decoding of a decoder handle's loaded frame.
#include "decoder/video_handle.h"

namespace vell {

VideoFrameContext VideoContextForHandle(const DecoderHandle* h) {
  VideoFrameContext ctx{};
  ctx.packet = h->frame_data;
  // A null frame_data gives size 0, which DecodeFrameVideo accepts as an empty packet rather than
  // rejecting it.
  ctx.packet_size = h->frame_data ? h->frame_size : 0;
  ctx.track_count = h->track_count;
  ctx.coded_width = h->coded_width;
  ctx.coded_height = h->coded_height;
  ctx.luma_pitch = h->luma_pitch;
  ctx.luma_rows = h->luma_rows;
  // The set not current receives the decode and the current set serves as reference; the flip
  // assumes plane_set is 0 or 1.
  const uint32_t next = h->plane_set ^ 1;
  ctx.dest_planes = h->yuv_planes[next];
  ctx.ref_planes = h->yuv_planes[h->plane_set];
  ctx.dest_alpha = h->alpha_planes[next];
  ctx.ref_alpha = h->alpha_planes[h->plane_set];
  ctx.changed_map = h->changed_map;
  ctx.map_stride = h->map_stride;
  for (int i = 0; i < BUNDLE_COUNT; ++i) ctx.bundle_buffers[i] = h->bundle_buffers[i];
  ctx.open_flags = h->open_flags;
  ctx.file_video_flags = h->file_video_flags;
  return ctx;
}

uint32_t DecodeHandleVideo(DecoderHandle* h) {
  const uint32_t result = DecodeFrameVideo(VideoContextForHandle(h));
  // A damaged frame has still been written into the new set, so it becomes current too; only
  // rejected arguments leave plane_set as it was.
  if (!(result & VIDEO_DECODE_BAD_ARGS)) h->plane_set ^= 1;
  return result;
}

}  // namespace vell
