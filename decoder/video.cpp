// Block decoding and plane reconstruction.
#include "decoder/video.h"

#include <algorithm>
#include <cstring>

#include "decoder/coefficients.h"
#include "decoder/idct.h"
#include "foundation/container.h"

namespace vell {

namespace {

inline void Copy8(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 8); }

// 8x8 block from src (pitch sp) to dst (pitch dp).
inline void CopyBlock(uint8_t* dst, ptrdiff_t dp, const uint8_t* src, ptrdiff_t sp) {
  // Row r of the block starts r pitches into each buffer, so either side can be an 8-byte-wide
  // scratch block (pitch 8) or a plane (pitch_).
  for (int r = 0; r < 8; ++r) Copy8(dst + r * dp, src + r * sp);
}

// Decodes one plane block row by block row, writing into t_.dest, reading motion references from
// t_.ref and marking changed macroblocks in t_.map.
class PlaneDecoder {
 public:
  PlaneDecoder(const PlaneTarget& t, BitReader& br, PlaneBundles& pb, IdctCoreFn core)
      : t_(t), br_(br), pb_(pb), core_(core), pitch_(t.pitch) {}

  void Run() {
    for (uint32_t y = 0; y < t_.height; y += 8) {
      // The bundles are refilled once per 8-pixel block row, before any block of that row takes
      // from them.
      RefillBundles(&pb_, br_);
      // Block returns 8 or 16, so x moves past whatever width the block covered.
      for (uint32_t x = 0; x < t_.width;) x += Block(x, y);
    }
  }

  // Only ever set to true; DecodePlane reads it after Run.
  bool damaged = false;

 private:
  uint8_t* Dest(uint32_t x, uint32_t y) { return t_.dest + size_t(y) * pitch_ + x; }
  const uint8_t* Ref(uint32_t x, uint32_t y) { return t_.ref + size_t(y) * pitch_ + x; }

  void Mark(uint32_t x8, uint32_t y8) {
    // A luma or alpha macroblock spans two 8x8 blocks each way, so block (5, 3) marks map cell (2,
    // 1); a chroma block already covers one macroblock.
    const uint32_t mx = t_.kind == 1 ? x8 >> 1 : x8, my = t_.kind == 1 ? y8 >> 1 : y8;
    if (mx < t_.map_cols && my < t_.map_rows) t_.map[size_t(my) * t_.map_stride + mx] = 1;
  }

  // The reference block at (x + dx, y + dy), moved inside the plane buffer if the offset
  // points outside it.
  const uint8_t* MotionRef(uint32_t x, uint32_t y) {
    int64_t sx = int64_t(x) + pb_.TakeOffset(BUNDLE_X_OFFSETS);
    int64_t sy = int64_t(y) + pb_.TakeOffset(BUNDLE_Y_OFFSETS);
    // The largest top-left corner that still leaves a whole 8x8 block inside the pitch x rows
    // buffer.
    const int64_t mx = int64_t(t_.pitch) - 8, my = int64_t(t_.rows) - 8;
    // An out-of-range offset flags damage and is pulled back to the nearest edge, e.g. sx = -3
    // becomes 0.
    if (sx < 0 || sy < 0 || sx > mx || sy > my) {
      damaged = true;
      sx = std::clamp<int64_t>(sx, 0, mx);
      sy = std::clamp<int64_t>(sy, 0, my);
    }
    return Ref(uint32_t(sx), uint32_t(sy));
  }

  // Fills an 8x8 block (raster order) by one of the run scan patterns.
  void RunBlock(uint8_t* s) {
    const uint8_t* order = kRunPatterns[br_.Read(4)];
    int i = 0;
    while (i < 63) {
      const bool same = br_.Bit();
      int r = pb_.TakeByte(BUNDLE_RUNS) + 1;
      // A run longer than the space left is cut: at i = 60 a run byte of 9 gives r = 10, cut to 4,
      // which ends the loop at 64.
      if (r > 64 - i) r = 64 - i, damaged = true;
      if (same) {
        const uint8_t c = pb_.TakeByte(BUNDLE_COLOURS);
        for (int k = 0; k < r; ++k) s[order[i++]] = c;
      } else {
        const uint8_t* c = pb_.TakeBytes(BUNDLE_COLOURS, uint32_t(r));
        // A colour bundle that runs dry yields null, and the run is filled with 0.
        for (int k = 0; k < r; ++k) s[order[i++]] = c ? c[k] : 0;
      }
    }
    // Runs that stop exactly at 63 leave one position, filled by a single colour byte; runs that
    // reach 64 read nothing more.
    if (i == 63) s[order[63]] = pb_.TakeByte(BUNDLE_COLOURS);
  }

  void PatternBlock(uint8_t* s) {
    const uint8_t c0 = pb_.TakeByte(BUNDLE_COLOURS);
    const uint8_t c1 = pb_.TakeByte(BUNDLE_COLOURS);
    const uint8_t* bits = pb_.TakeBytes(BUNDLE_PATTERNS, 8);
    for (int r = 0; r < 8; ++r) {
      const uint32_t b = bits ? bits[r] : 0;
      // Bit k of row r's byte chooses c1 for column k, least significant bit leftmost.
      for (int k = 0; k < 8; ++k) s[r * 8 + k] = ((b >> k) & 1) ? c1 : c0;
    }
  }

  void RawBlock(uint8_t* s) {
    const uint8_t* c = pb_.TakeBytes(BUNDLE_COLOURS, 64);
    if (c) {
      std::memcpy(s, c, 64);
    } else {
      std::memset(s, 0, 64);
    }
  }

  void IntraBlock(uint8_t* s) {
    int16_t coeffs[64];
    // A failed coefficient read only flags damage; the block is still transformed and written.
    if (!ReadCoefficients(br_, pb_.TakeDC(BUNDLE_INTRA_DC), coeffs)) damaged = true;
    // The 4-bit quantizer index follows the coefficients in the bit stream, so this read must come
    // after ReadCoefficients.
    InverseDCTBytes(core_, coeffs, IntraQuantTable(int(br_.Read(4))), s);
  }

  // Writes an 8x8 block doubled in both directions at (x, y), clipped to the buffer.
  void PutScaled(const uint8_t* s, uint32_t x, uint32_t y) {
    uint8_t row[16];
    // x stays below width, which is at most pitch, so cols is at least 1; e.g. pitch 100 and x 88
    // give cols 12, and damage.
    const uint32_t cols = std::min<uint32_t>(16, t_.pitch - x);
    const uint32_t rows = std::min<uint32_t>(16, t_.rows - y);
    if (cols < 16 || rows < 16) damaged = true;
    for (uint32_t j = 0; j < rows; ++j) {
      // Even output rows build the doubled row from source row j / 2; odd rows write it again
      // unchanged.
      if (!(j & 1)) {
        for (int i = 0; i < 8; ++i) row[2 * i] = row[2 * i + 1] = s[(j >> 1) * 8 + i];
      }
      std::memcpy(Dest(x, y + j), row, cols);
    }
  }

  // Decodes the block at (x, y); returns how far to move right.
  uint32_t Block(uint32_t x, uint32_t y) {
    const uint32_t x8 = x >> 3, y8 = y >> 3;
    uint8_t s[64];
    // One type byte per block, taken in left-to-right order along the row.
    const uint8_t type = pb_.TakeByte(BUNDLE_BLOCK_TYPES);
    switch (type) {
      case BLOCK_SKIP:
        // When dest and ref are one buffer the pixels are already in place.
        if (t_.dest != t_.ref) CopyBlock(Dest(x, y), pitch_, Ref(x, y), pitch_);
        return 8;
      case BLOCK_SCALED: {
        // Both block columns are marked on even and odd block rows alike, so a scaled block covers
        // its full 16x16 area in the map.
        Mark(x8, y8);
        Mark(x8 + 1, y8);
        // On odd block rows only the type byte is consumed; no sub-type or data is read.
        if (y8 & 1) return 16;  // written by the block row above
        switch (pb_.TakeByte(BUNDLE_SUB_TYPES)) {
          case BLOCK_RUN: RunBlock(s); break;
          case BLOCK_INTRA: IntraBlock(s); break;
          case BLOCK_FILL: std::memset(s, pb_.TakeByte(BUNDLE_COLOURS), 64); break;
          case BLOCK_PATTERN: PatternBlock(s); break;
          case BLOCK_RAW: RawBlock(s); break;
          default:
            // Not a valid sub-block type: the area keeps its previous contents.
            damaged = true;
            return 16;
        }
        // PutScaled writes dest itself, so this case returns before the common write below.
        PutScaled(s, x, y);
        return 16;
      }
      case BLOCK_MOTION: {
        const uint8_t* ref = MotionRef(x, y);
        // The reference is copied into the scratch block first, so the common write at the end is
        // the only write to dest.
        CopyBlock(s, 8, ref, pitch_);
        break;
      }
      case BLOCK_RUN: RunBlock(s); break;
      case BLOCK_RESIDUE: {
        CopyBlock(s, 8, MotionRef(x, y), pitch_);
        uint8_t residue[64];
        // The 7-bit value is read before the residue data; a failed read only flags damage.
        if (!ReadResidue(br_, br_.Read(7), residue)) damaged = true;
        AddResidue(residue, s, 8);
        break;
      }
      case BLOCK_INTRA: IntraBlock(s); break;
      case BLOCK_FILL: std::memset(s, pb_.TakeByte(BUNDLE_COLOURS), 64); break;
      case BLOCK_INTER: {
        CopyBlock(s, 8, MotionRef(x, y), pitch_);
        int16_t coeffs[64];
        if (!ReadCoefficients(br_, pb_.TakeDC(BUNDLE_INTER_DC), coeffs)) damaged = true;
        uint8_t out[64];
        InverseDCTBytes(core_, coeffs, InterQuantTable(int(br_.Read(4))), out);
        // Each sum wraps modulo 256.
        for (int i = 0; i < 64; ++i) s[i] = uint8_t(s[i] + out[i]);
        break;
      }
      case BLOCK_PATTERN: PatternBlock(s); break;
      case BLOCK_RAW: RawBlock(s); break;
      default:
        // Not a block type: treated as skip.
        damaged = true;
        if (t_.dest != t_.ref) CopyBlock(Dest(x, y), pitch_, Ref(x, y), pitch_);
        return 8;
    }
    // Reached only by cases that break out of the switch; skip, scaled and invalid types return
    // earlier, and skip never marks the map.
    CopyBlock(Dest(x, y), pitch_, s, 8);
    Mark(x8, y8);
    return 8;
  }

  const PlaneTarget& t_;
  BitReader& br_;
  PlaneBundles& pb_;
  IdctCoreFn core_;
  ptrdiff_t pitch_;
};

}  // namespace

size_t DecodePlane(const PlaneTarget& plane, const uint8_t* stream, size_t size,
                   uint8_t* const bundle_buffers[kBundleCount],
                   const uint32_t capacities[kBundleCount], uint32_t open_flags, bool* damaged) {
  BitReader br(stream, size);
  PlaneBundles pb;
  // The old-bitstream flag is passed on to the bundle setup.
  InitPlaneBundles(&pb, br, bundle_buffers, capacities, plane.width,
                   (open_flags & DECODE_OLD_BITSTREAM) != 0);
  // OPEN_NO_MMX forces the portable transform core; otherwise InverseDCTCore() chooses it.
  const IdctCoreFn core = (open_flags & OPEN_NO_MMX) ? InverseDCTCoreC : InverseDCTCore();
  PlaneDecoder dec(plane, br, pb, core);
  dec.Run();
  // *damaged is only ever set, never cleared, so one flag collects damage from every plane of a
  // frame.
  if (dec.damaged || pb.damaged || br.Overrun()) *damaged = true;
  // Capped at size so that a caller subtracting it from what is left cannot wrap.
  return std::min(br.EndOffset(), size);
}

// Each audio packet is a little-endian 32-bit length and that many bytes; one track with length 10
// gives offset 14.
bool SkipAudioPackets(const uint8_t* packet, size_t size, uint32_t track_count, size_t* offset) {
  size_t off = 0;
  for (uint32_t t = 0; t < track_count; ++t) {
    // off never exceeds size, so this subtraction cannot wrap.
    if (size - off < 4) {
      *offset = size;
      return false;
    }
    const uint32_t n = ReadLE32(packet + off);
    off += 4;
    // Compared against size - off so that off + n cannot overflow.
    if (n > size - off) {
      *offset = size;
      return false;
    }
    off += n;
  }
  *offset = off;
  return true;
}

uint32_t DecodeFrameVideo(const VideoFrameContext& ctx) {
  const PlaneGeometry g = ComputeGeometry(ctx.coded_width, ctx.coded_height);
  // One map byte per 16x16 macroblock: a pitch of 640 gives 40 columns.
  const uint32_t map_cols = ctx.luma_pitch / 16, map_rows = ctx.luma_rows / 16;
  const uint32_t stride = ctx.map_stride ? ctx.map_stride : map_cols;
  // Every check runs before anything is written; a null packet is accepted only with size 0.
  if (!ctx.dest_planes || !ctx.ref_planes || !ctx.changed_map || (!ctx.packet && ctx.packet_size) ||
      ctx.luma_pitch % 16 || ctx.luma_rows % 16 || g.luma_width8 > ctx.luma_pitch ||
      g.luma_height8 > ctx.luma_rows || g.chroma_width > ctx.luma_pitch / 2 ||
      g.chroma_height > ctx.luma_rows / 2 || stride < map_cols)
    return VIDEO_DECODE_BAD_ARGS;
  for (int i = 0; i < kBundleCount; ++i)
    if (!ctx.bundle_buffers[i]) return VIDEO_DECODE_BAD_ARGS;

  uint32_t caps[kBundleCount];
  BundleCapacities(ctx.luma_pitch, caps);
  bool damaged = false;

  size_t off = 0;
  // A failed skip leaves off at packet_size, so the planes are decoded from zero bytes and the
  // frame is marked damaged.
  if (!SkipAudioPackets(ctx.packet, ctx.packet_size, ctx.track_count, &off)) damaged = true;
  const uint8_t* v = ctx.packet + off;
  size_t left = ctx.packet_size - off;

  // Reads a 32-bit size field and moves past the part it covers (the field included);
  // returns the part's size clamped to what is left.
  auto sized_part = [&](size_t* part) {
    if (left < 4) {
      damaged = true;
      *part = left;
      return;
    }
    size_t n = ReadLE32(v);
    // A size below 4 cannot cover its own field; with 100 bytes left, 500 becomes 100 and 2
    // becomes 4.
    if (n < 4 || n > left) {
      damaged = true;
      n = std::clamp<size_t>(n, 4, left);
    }
    *part = n;
  };

  PlaneTarget luma{};
  luma.width = g.luma_width8;
  luma.height = g.luma_height8;
  luma.pitch = ctx.luma_pitch;
  luma.rows = ctx.luma_rows;
  luma.kind = 1;
  luma.map = ctx.changed_map;
  luma.map_stride = stride;
  luma.map_cols = map_cols;
  luma.map_rows = map_rows;

  // The alpha part is in the stream whenever the file says so, and is skipped even when it is not
  // decoded.
  if (ctx.file_video_flags & VIDEO_ALPHA) {
    size_t part;
    sized_part(&part);
    // part is below 4 only when fewer than 4 bytes were left.
    if ((ctx.open_flags & OPEN_ALPHA) && ctx.dest_alpha && ctx.ref_alpha && part >= 4) {
      PlaneTarget alpha = luma;
      alpha.dest = ctx.dest_alpha;
      alpha.ref = ctx.ref_alpha;
      DecodePlane(alpha, v + 4, part - 4, ctx.bundle_buffers, caps, ctx.open_flags, &damaged);
    }
    v += part, left -= part;
  }

  luma.dest = ctx.dest_planes;
  luma.ref = ctx.ref_planes;
  size_t chroma_at;
  // The old bitstream has no size field before luma, so chroma starts where the luma bits end.
  if (ctx.open_flags & DECODE_OLD_BITSTREAM) {
    chroma_at = DecodePlane(luma, v, left, ctx.bundle_buffers, caps, ctx.open_flags, &damaged);
  } else {
    size_t part;
    sized_part(&part);
    const size_t body = part >= 4 ? part - 4 : 0;
    // The min keeps the pointer inside the packet when fewer than 4 bytes are left, and body is
    // then 0.
    DecodePlane(luma, v + std::min<size_t>(4, left), body, ctx.bundle_buffers, caps, ctx.open_flags,
                &damaged);
    // Chroma starts after the whole sized part, however many bits luma used.
    chroma_at = part;
  }

  // In grayscale the chroma planes of dest are left untouched.
  const bool gray = (ctx.open_flags & OPEN_GRAYSCALE) || (ctx.file_video_flags & VIDEO_GRAYSCALE);
  if (!gray) {
    v += chroma_at, left -= chroma_at;
    const size_t luma_size = size_t(ctx.luma_pitch) * ctx.luma_rows;
    // For 640 x 480 luma, each chroma plane is 320 x 240 = 76800 bytes, starting after the 307200
    // luma bytes.
    const size_t chroma_size = size_t(ctx.luma_pitch / 2) * (ctx.luma_rows / 2);
    PlaneTarget chroma = luma;
    chroma.width = g.chroma_width;
    chroma.height = g.chroma_height;
    chroma.pitch = ctx.luma_pitch / 2;
    chroma.rows = ctx.luma_rows / 2;
    chroma.kind = 2;
    for (int k = 0; k < 2; ++k) {
      chroma.dest = ctx.dest_planes + luma_size + k * chroma_size;
      chroma.ref = ctx.ref_planes + luma_size + k * chroma_size;
      // Chroma planes have no size fields; the second starts at the word boundary after the first
      // one's last bit.
      const size_t used =
          DecodePlane(chroma, v, left, ctx.bundle_buffers, caps, ctx.open_flags, &damaged);
      v += used, left -= used;
    }
  }
  // Bad arguments returned earlier, so only 0 or VIDEO_DECODE_DAMAGED can come back here.
  return damaged ? VIDEO_DECODE_DAMAGED : 0;
}

}  // namespace vell
