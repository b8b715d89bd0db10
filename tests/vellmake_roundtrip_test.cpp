// Every file the encoder writes decodes, with the decoder's own frame decoding, to exactly
// the planes the encoder reconstructed, frame by frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decoder/video.h"
#include "encoder/plane_encoder.h"
#include "encoder/vellmake_record.h"
#include "foundation/container.h"
#include "tests/testutil.h"
#include "tools/sample_clip.h"
#include "vellmake.h"

namespace {

using namespace vell;

// Reconstructed planes of one frame, at the encoder's padded geometry.
struct Recon {
  std::vector<uint8_t> y, cr, cb, a;
};

void Observe(void* ctx, const VellMakeRecord* e) {
  auto* out = static_cast<std::vector<Recon>*>(ctx);
  uint32_t s = e->recon_sel, ny = e->pad_w * e->pad_h, nc = e->chroma_w * e->chroma_h;
  Recon r;
  r.y.assign(e->recon_y[s], e->recon_y[s] + ny);
  if (!(e->video_flags & VIDEO_GRAYSCALE)) {
    r.cr.assign(e->recon_cr[s], e->recon_cr[s] + nc);
    r.cb.assign(e->recon_cb[s], e->recon_cb[s] + nc);
  }
  if (e->video_flags & VIDEO_ALPHA) r.a.assign(e->recon_a[s], e->recon_a[s] + ny);
  out->push_back(std::move(r));
}

struct RoundTripCase {
  const char* name;
  uint32_t width, height, frames, flags, target, lookahead, key_interval, noise;
};

void AddNoise(std::vector<uint32_t>& px, uint32_t frame, uint32_t amplitude) {
  uint32_t state = 0x2545F491u * (frame + 7);
  for (uint32_t& p : px) {
    uint32_t out = p & 0xFF000000u;
    for (int shift = 0; shift < 32; shift += 8) {
      state = state * 1664525u + 1013904223u;
      int v = int((p >> shift) & 255) + int((state >> 24) % (2 * amplitude + 1)) - int(amplitude);
      out = (out & ~(255u << shift)) | uint32_t(v < 0 ? 0 : v > 255 ? 255 : v) << shift;
    }
    p = out;
  }
}

bool SamePlane(const uint8_t* dec, uint32_t pitch, const std::vector<uint8_t>& rec, uint32_t w, uint32_t h,
               std::string* where) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (dec[size_t(y) * pitch + x] != rec[size_t(y) * w + x]) {
        *where = "x " + std::to_string(x) + " y " + std::to_string(y) + ": decoded " +
                 std::to_string(dec[size_t(y) * pitch + x]) + " encoder " + std::to_string(rec[size_t(y) * w + x]);
        return false;
      }
  return true;
}

// Decodes every frame of file f and compares it with the encoder's reconstruction.
void CheckDecodesToRecon(const std::vector<uint8_t>& f, const std::vector<Recon>& recon) {
  ASSERT_GE(f.size(), kHeaderSize);
  VellHeader h = ParseHeader(f.data());
  ASSERT_EQ(h.frame_count, recon.size());
  PlaneGeometry g = ComputeGeometry(h.width, h.height);
  uint32_t pad_w = (h.width + 7) & ~7u, pad_h = (h.height + 7) & ~7u;
  size_t luma = size_t(g.luma_pitch) * g.luma_rows, set_size = luma + luma / 2;
  std::vector<uint8_t> sets[2] = {std::vector<uint8_t>(set_size, 0), std::vector<uint8_t>(set_size, 0)};
  std::vector<uint8_t> alpha[2] = {std::vector<uint8_t>(luma, 0), std::vector<uint8_t>(luma, 0)};
  std::vector<uint8_t> map(size_t(g.luma_pitch / 16) * (g.luma_rows / 16) + 1);
  std::vector<std::vector<uint8_t>> bundles(kBundleCount);
  VideoFrameContext ctx{};
  for (int i = 0; i < kBundleCount; ++i) {
    bundles[i].resize(BundleBufferSize(i, g.luma_pitch));
    ctx.bundle_buffers[i] = bundles[i].data();
  }
  uint64_t index_at = FrameIndexOffset(h.track_count);
  for (uint32_t k = 0; k < h.frame_count; ++k) {
    uint32_t start = EntryOffset(ReadLE32(&f[index_at + 4 * k]));
    uint32_t end = EntryOffset(ReadLE32(&f[index_at + 4 * k + 4]));
    ASSERT_LE(end, f.size());
    ASSERT_LT(start, end);
    int cur = k & 1;
    ctx.packet = f.data() + start;
    ctx.packet_size = end - start;
    ctx.track_count = h.track_count;
    ctx.coded_width = h.width, ctx.coded_height = h.height;
    ctx.luma_pitch = g.luma_pitch, ctx.luma_rows = g.luma_rows;
    ctx.dest_planes = sets[cur].data();
    ctx.ref_planes = sets[cur ^ 1].data();
    ctx.dest_alpha = alpha[cur].data();
    ctx.ref_alpha = alpha[cur ^ 1].data();
    ctx.changed_map = map.data();
    ctx.map_stride = 0;
    ctx.open_flags = (h.video_flags & VIDEO_ALPHA) ? OPEN_ALPHA : 0;
    ctx.file_video_flags = h.video_flags;
    ASSERT_EQ(DecodeFrameVideo(ctx), 0u) << "frame " << k;
    const Recon& r = recon[k];
    std::string where;
    const uint8_t* d = sets[cur].data();
    ASSERT_TRUE(SamePlane(d, g.luma_pitch, r.y, pad_w, pad_h, &where)) << "Y frame " << k << " " << where;
    if (!(h.video_flags & VIDEO_GRAYSCALE)) {
      ASSERT_TRUE(SamePlane(d + luma, g.luma_pitch / 2, r.cr, g.chroma_width, g.chroma_height, &where))
          << "Cr frame " << k << " " << where;
      ASSERT_TRUE(SamePlane(d + luma + luma / 4, g.luma_pitch / 2, r.cb, g.chroma_width, g.chroma_height, &where))
          << "Cb frame " << k << " " << where;
    }
    if (h.video_flags & VIDEO_ALPHA)
      ASSERT_TRUE(SamePlane(alpha[cur].data(), g.luma_pitch, r.a, pad_w, pad_h, &where))
          << "alpha frame " << k << " " << where;
  }
}

TEST(VellMakeRoundTrip, DecoderRebuildsTheEncodersPlanes) {
  const RoundTripCase cases[] = {
      {"colour low rate", 64, 48, 12, 0, 300, 4, 0, 0},
      {"colour high rate", 64, 48, 10, 0, 12000, 4, 0, 0},
      {"noisy mid rate look-ahead 2", 48, 32, 10, 0, 1500, 2, 4, 10},
      {"alpha", 40, 40, 8, 1000, 1500, 3, 0, 6},
      {"grayscale", 56, 24, 8, 100, 800, 4, 0, 0},
      {"grayscale alpha odd size", 33, 17, 8, 1100, 900, 4, 3, 3},
      {"tiny", 7, 5, 6, 0, 100, 2, 0, 20},
      {"look-ahead 64", 32, 32, 70, 0, 400, 64, 25, 2},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::TempDir dir;
    std::string out = dir.File("rt.vel");
    std::vector<Recon> recon;
    SetFrameObserver(Observe, &recon);
    VELLMAKE* h = VellMake(out.c_str(), int32_t(c.width * 4), c.width, c.height, c.frames, c.key_interval,
                           c.flags, 25, 1, 0, nullptr, c.lookahead, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> px(size_t(c.width) * c.height);
    for (uint32_t i = 0; i < c.frames; ++i) {
      vsample::MakeFrame(c.width, c.height, i, px.data());
      if (c.noise) AddNoise(px, i, c.noise);
      VellMakePutVideo(h, c.target, c.target * 3, i == 0, px.data());
    }
    VellMakeClose(h, 0);
    SetFrameObserver(nullptr, nullptr);
    CheckDecodesToRecon(vtest::ReadFile(out), recon);
  }
}

}  // namespace
