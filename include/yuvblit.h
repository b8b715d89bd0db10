/* YUV 4:2:0 to packed RGB / YUV pixel conversion.
 *
 * A frame is one block holding the luma plane (plane_height rows of plane_pitch bytes)
 * followed by two chroma planes of plane_height/2 rows of plane_pitch/2 bytes: Cr then Cb,
 * or Cb then Cr when flag YUV_SWAP_CHROMA is set. An optional alpha plane has the luma
 * plane's geometry.
 *
 * Flags: bits 0-3 destination format code (1 24-bit BGR, 2 24-bit RGB, 3 32-bit BGRx,
 * 4 32-bit RGBx, 5 32-bit BGRA, 6 32-bit RGBA, 7 16-bit 4:4:4:4, 8 16-bit 5:5:5:1,
 * 9 5:5:5, 10 5:6:5, 11 6:5:5, 12 6:6:4, 13 YUY2, 14 UYVY, 15 YV12), the option bits
 * below, and the display option in bits 28-30 (0/7 1:1, 1 double height, 2 height
 * interlaced, 3 double width, 4 double both, 5 double width with interlaced height,
 * 6 every other source row).
 *
 * The source rectangle is clipped to the frame and the destination rectangle to the
 * destination's width (its pitch). These entry points do not know the destination's
 * height: the caller must provide every row the (clipped) rectangle maps to.
 * Conversions are not thread-safe: one at a time per process. */
#ifndef YUVBLIT_H
#define YUVBLIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YUV_SWAP_CHROMA 0x00010000u   /* first chroma plane is Cb, second Cr */
#define YUV_GREY 0x00020000u          /* write luma only */
#define YUV_NO_VECTOR 0x00040000u     /* use the portable routines only */
#define YUV_OPTION_SHIFT 28           /* display option in bits 28-30 */
#define YUV_ALL_AREAS 0x80000000u     /* ignore the change map */

/* Builds the conversion tables on first use; then, when format_code differs from the
 * previous call's and is not -1, rebuilds the 16-bit packing tables for it. */
void YUV_init(int32_t format_code);

/* Converts the width x height rectangle at (src_x, src_y) of the frame into dest at
 * (dest_x, dest_y). dest_pitch is the byte distance between destination rows. */
#define YUV_BLIT_ARGS                                                                  \
  void *dest, int32_t dest_x, int32_t dest_y, int32_t dest_pitch, const void *planes, \
      int32_t src_x, int32_t src_y, int32_t width, int32_t height, int32_t plane_pitch, \
      int32_t plane_height
void YUV_blit_24bpp(YUV_BLIT_ARGS, uint32_t flags);
void YUV_blit_24rbpp(YUV_BLIT_ARGS, uint32_t flags);
void YUV_blit_32bpp(YUV_BLIT_ARGS, uint32_t flags);
void YUV_blit_32rbpp(YUV_BLIT_ARGS, uint32_t flags);
/* Formats with alpha: alpha is the alpha plane; null gives the format without alpha. */
void YUV_blit_32abpp(YUV_BLIT_ARGS, const void *alpha, uint32_t flags);
void YUV_blit_32rabpp(YUV_BLIT_ARGS, const void *alpha, uint32_t flags);
void YUV_blit_4444bpp(YUV_BLIT_ARGS, const void *alpha, uint32_t flags);
void YUV_blit_5551bpp(YUV_BLIT_ARGS, const void *alpha, uint32_t flags);
/* Codes 9 to 12 (and 7, 8 without alpha), taken from the flags. */
void YUV_blit_16bpp(YUV_BLIT_ARGS, uint32_t flags);
void YUV_blit_YUY2(YUV_BLIT_ARGS, uint32_t flags);
void YUV_blit_UYVY(YUV_BLIT_ARGS, uint32_t flags);
/* Planar copy: the destination's V plane starts at dest + dest_pitch * dest_height and its
 * U plane a quarter plane later, both with pitch dest_pitch / 2. Nothing is written
 * outside the destination's three planes. */
void YUV_blit_YV12(void *dest, int32_t dest_x, int32_t dest_y, int32_t dest_pitch,
                   int32_t dest_height, const void *planes, int32_t src_x, int32_t src_y,
                   int32_t width, int32_t height, int32_t plane_pitch, int32_t plane_height,
                   uint32_t flags);

/* The same, converting only the 16x16 areas that the change map marks (one byte per area
 * in row order, map_stride bytes per area row, followed by a zero byte), plus the partial
 * areas at the right and bottom edges. */
void YUV_blit_24bpp_changed(YUV_BLIT_ARGS, const uint8_t *map, int32_t map_stride, uint32_t flags);
void YUV_blit_24rbpp_changed(YUV_BLIT_ARGS, const uint8_t *map, int32_t map_stride, uint32_t flags);
void YUV_blit_32bpp_changed(YUV_BLIT_ARGS, const uint8_t *map, int32_t map_stride, uint32_t flags);
void YUV_blit_32rbpp_changed(YUV_BLIT_ARGS, const uint8_t *map, int32_t map_stride, uint32_t flags);
void YUV_blit_32abpp_changed(YUV_BLIT_ARGS, const void *alpha, const uint8_t *map,
                             int32_t map_stride, uint32_t flags);
void YUV_blit_32rabpp_changed(YUV_BLIT_ARGS, const void *alpha, const uint8_t *map,
                              int32_t map_stride, uint32_t flags);
void YUV_blit_4444bpp_changed(YUV_BLIT_ARGS, const void *alpha, const uint8_t *map,
                              int32_t map_stride, uint32_t flags);
void YUV_blit_5551bpp_changed(YUV_BLIT_ARGS, const void *alpha, const uint8_t *map,
                              int32_t map_stride, uint32_t flags);
void YUV_blit_16bpp_changed(YUV_BLIT_ARGS, const uint8_t *map, int32_t map_stride, uint32_t flags);
void YUV_blit_YUY2_changed(YUV_BLIT_ARGS, const uint8_t *map, int32_t map_stride, uint32_t flags);
void YUV_blit_UYVY_changed(YUV_BLIT_ARGS, const uint8_t *map, int32_t map_stride, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
