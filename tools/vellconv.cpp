// vellconv: turns a YUV4MPEG2 clip (and WAV sound) into a Vell file through libvellmake, or
// encodes a generated sample clip.
//
//   vellconv IN.y4m [-a AUDIO.wav ...] -o OUT.vel [options]
//   vellconv --generate SECONDS -o OUT.vel [options]
//
// YUV4MPEG2 input (8-bit 4:2:0, 4:2:2, 4:4:4, 4:4:4 with alpha, mono) goes to the encoder as
// planes: 4:2:0 and mono as they are, 4:2:2 and 4:4:4 with their chroma averaged down to
// 4:2:0 (each sample the mean of the two or four it covers, sited in their centre). With
// --rgb the frames go as 32-bit pixels instead, made by the player's own YUV-to-RGB
// arithmetic (the studio-range BT.601 matrix of its conversion tables), which the
// encoder's RGB-to-YUV step inverts to within rounding.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/progress_line.h"
#include "tools/common/wav_input.h"
#include "tools/sample_clip.h"
#include "vellmake.h"

namespace {

// Set by the SIGINT handler; Callback returns 1 once it is set, and the feed loop stops before the
// next frame.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: vellconv IN.y4m [-a AUDIO.wav ...] -o OUT.vel [options]\n"
               "       vellconv --generate SECONDS -o OUT.vel [options]\n"
               "options:\n"
               "  -r KBITS     data rate in kbit/s (default 1500)\n"
               "  -m KBITS     largest data rate of one frame in kbit/s (default 4 x the rate)\n"
               "  -k FRAMES    key frame interval (default 10 seconds of frames, 0 = first only)\n"
               "  -l FRAMES    look-ahead, 2 to 64 (default 16)\n"
               "  -q QUALITY   audio quality 0 (best) to 99 for the DCT coder, 100-199 for the\n"
               "               real-DFT coder (default 10)\n"
               "  -t THREADS   worker threads (default: the processors)\n"
               "  -s CODE      display scaling code 0 to 6 (default 0)\n"
               "  -g           grayscale: no chroma planes\n"
               "  --speed N    0 (default) tries every choice; 1 to 3 decide faster at some loss of\n"
               "               quality at the same data rate\n"
               "  --tune M     decisions by sad (default: absolute differences) or psnr (squared\n"
               "               differences)\n"
               "  --rgb        hand the encoder 32-bit pixels (the player's YUV-to-RGB conversion)\n"
               "               instead of the clip's planes\n"
               "  -A ALPHA.y4m alpha plane from the luma of a second YUV4MPEG2 file\n"
               "               (4:4:4:4 input, C444alpha, carries its own alpha)\n"
               "  --size WxH   picture size of the generated clip (default 320x240)\n"
               "  --alpha      generated clip: keep its alpha channel\n"
               "  --quiet      no progress line\n");
}

// ---- YUV4MPEG2 ----

struct Y4m {
  // Set by OpenY4m, which leaves it at the first FRAME line; each ReadY4mFrame moves it on by one
  // frame.
  FILE* f = nullptr;
  // The frame rate stays 25:1 when the header has no usable F token.
  uint32_t width = 0, height = 0, fps_num = 25, fps_den = 1;
  int cw = 2, ch = 2;  // chroma subsampling; 0 for mono
  // True only for C444alpha, whose frames carry a fourth, full-size plane.
  bool alpha = false;
  // Bytes of one frame's planes after its FRAME line.
  size_t frame_bytes = 0;
  // Whole frames counted at open; a last frame cut short is not counted.
  uint32_t frames = 0;
  // Offset of the first FRAME line, to which OpenY4m returns after counting.
  long first_frame = 0;
  // One frame's planes as ReadY4mFrame read them.
  std::vector<uint8_t> buf;
};

// Reads up to a newline, which it does not store. It returns false at end of file without one, or
// once the line passes 4096 characters.
bool ReadLine(FILE* f, std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') {
    line->push_back(char(c));
    if (line->size() > 4096) return false;
  }
  return c == '\n';
}

// Parses the header's W, H, C and F tokens and ignores any other. It then sizes one frame, counts
// the frames and leaves the file at the first one.
bool OpenY4m(const char* path, Y4m* y, std::string* err) {
  y->f = std::fopen(path, "rb");
  if (!y->f) return *err = std::string("cannot open ") + path, false;
  std::string line;
  if (!ReadLine(y->f, &line) || line.rfind("YUV4MPEG2", 0) != 0)
    return *err = std::string(path) + " is not a YUV4MPEG2 file", false;
  std::string colour = "420jpeg";
  // Tokens start after the nine characters of "YUV4MPEG2".
  size_t pos = 9;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    std::string tok = line.substr(pos, end - pos);
    pos = end;
    if (tok.empty()) continue;
    // Numbers too large for 32 bits count as invalid (0) rather than wrapping to another value.
    auto number = [](const char* text) {
      unsigned long long v = std::strtoull(text, nullptr, 10);
      return v > 0xFFFFFFFFull ? 0u : uint32_t(v);
    };
    if (tok[0] == 'W') y->width = number(tok.c_str() + 1);
    if (tok[0] == 'H') y->height = number(tok.c_str() + 1);
    if (tok[0] == 'C') colour = tok.substr(1);
    if (tok[0] == 'F') {
      unsigned long long n = 0, d = 0;
      // E.g. "F30000:1001". A token that does not parse or has a zero part leaves the 25:1
      // default, while a part beyond 32 bits fails the open.
      if (std::sscanf(tok.c_str() + 1, "%llu:%llu", &n, &d) == 2 && n && d) {
        if (n > 0xFFFFFFFFull || d > 0xFFFFFFFFull) return *err = std::string(path) + ": bad frame rate", false;
        y->fps_num = uint32_t(n), y->fps_den = uint32_t(d);
      }
    }
  }
  // A missing or zero size, including one beyond 32 bits that number turned into 0, is refused, as
  // is any side above 16384.
  if (!y->width || !y->height || y->width > 16384 || y->height > 16384)
    return *err = std::string(path) + ": bad picture size", false;
  // Any C value beginning with "420" is taken as 4:2:0, and so is the "420jpeg" default when there
  // is no C token.
  if (colour.rfind("420", 0) == 0) {
    y->cw = 2, y->ch = 2;
  } else if (colour == "422") {
    y->cw = 2, y->ch = 1;
  } else if (colour == "444") {
    y->cw = 1, y->ch = 1;
  } else if (colour == "444alpha") {
    y->cw = 1, y->ch = 1, y->alpha = true;
  } else if (colour == "mono") {
    y->cw = 0, y->ch = 0;
  } else {
    return *err = std::string(path) + ": unsupported colour space C" + colour + " (8-bit 420, 422, 444, 444alpha, mono)", false;
  }
  size_t luma = size_t(y->width) * y->height;
  // Chroma planes round up, e.g. 4:2:0 at 321x241 gives 161x121 = 19481 bytes each.
  size_t chroma = y->cw ? size_t((y->width + y->cw - 1) / y->cw) * ((y->height + y->ch - 1) / y->ch) : 0;
  // E.g. 320x240 4:2:0 is 76800 + 2 x 19200 = 115200 bytes; 444alpha adds another full luma plane.
  y->frame_bytes = luma + 2 * chroma + (y->alpha ? luma : 0);
  y->buf.resize(y->frame_bytes);
  y->first_frame = std::ftell(y->f);
  // Count the frames by walking their headers.
  while (ReadLine(y->f, &line) && line.rfind("FRAME", 0) == 0) {
    // Each FRAME line is followed by frame_bytes of planes. A seek past the end means the last
    // frame is incomplete, so it is not counted.
    if (std::fseek(y->f, long(y->frame_bytes), SEEK_CUR) != 0) break;
    long here = std::ftell(y->f);
    std::fseek(y->f, 0, SEEK_END);
    long size = std::ftell(y->f);
    if (here > size) break;
    std::fseek(y->f, here, SEEK_SET);
    ++y->frames;
  }
  // Back to the first frame, so ReadY4mFrame starts there.
  std::fseek(y->f, y->first_frame, SEEK_SET);
  return true;
}

// False when the next line is not a FRAME line or the planes come up short.
bool ReadY4mFrame(Y4m* y) {
  std::string line;
  if (!ReadLine(y->f, &line) || line.rfind("FRAME", 0) != 0) return false;
  return std::fread(y->buf.data(), 1, y->frame_bytes, y->f) == y->frame_bytes;
}

// The player's conversion arithmetic: studio-range luma and the four chroma terms, each a
// function of one sample, kept in tables.
struct RgbTables {
  // Fixed point with 32768 as one. y[] clamps luma to 16..235 and scales it, so y[16] is 0 and
  // y[235] is 219 x 38154 / 32768 = 254.
  int y[256], rv[256], gu[256], gv[256], bu[256];
  uint8_t clamp[1024];  // index v + 384: v clamped to 0..255
  RgbTables() {
    for (int i = 0; i < 256; ++i) {
      y[i] = (std::min(std::max(i, 16), 235) - 16) * 38154 / 32768;
      rv[i] = (i - 128) * 52299 / 32768;
      gu[i] = (128 - i) * 12837 / 32768;
      gv[i] = (128 - i) * 26639 / 32768;
      bu[i] = (i - 128) * 66101 / 32768;
    }
    // The 384 offset covers every sum the conversion forms, from bu[0] = -258 up to y[235] +
    // bu[255] = 254 + 256 = 510.
    for (int v = -384; v < 640; ++v) clamp[v + 384] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
  }
};

// Alpha comes from the frame's own plane for 444alpha, else from the second clip's luma, else it
// is 255. Mono has no chroma and converts with the neutral value 128.
void Y4mToPixels(const Y4m& y, const Y4m* alpha, std::vector<uint32_t>* px) {
  // Built once, on the first call.
  static const RgbTables t;
  const uint8_t* Y = y.buf.data();
  size_t luma = size_t(y.width) * y.height;
  uint32_t cwid = y.cw ? (y.width + y.cw - 1) / y.cw : 0;
  size_t chroma = y.cw ? size_t(cwid) * ((y.height + y.ch - 1) / y.ch) : 0;
  const uint8_t* U = Y + luma;
  const uint8_t* V = U + chroma;
  const uint8_t* A = y.alpha ? V + chroma : alpha ? alpha->buf.data() : nullptr;
  const uint8_t* clamp = t.clamp + 384;
  for (uint32_t r = 0; r < y.height; ++r) {
    const uint8_t* yr = Y + size_t(r) * y.width;
    const uint8_t* ur = y.cw ? U + size_t(r / y.ch) * cwid : nullptr;
    const uint8_t* vr = y.cw ? V + size_t(r / y.ch) * cwid : nullptr;
    const uint8_t* ar = nullptr;
    // The second clip is read at its own width. Its rows beyond its height and columns beyond its
    // width give an opaque 255.
    if (A && (!alpha || r < alpha->height)) ar = A + size_t(r) * (alpha && !y.alpha ? alpha->width : y.width);
    const uint32_t alpha_w = alpha && !y.alpha ? alpha->width : y.width;
    uint32_t* out = px->data() + size_t(r) * y.width;
    for (uint32_t c = 0; c < y.width; ++c) {
      int yt = t.y[yr[c]];
      int u = 128, v = 128;
      // Each chroma sample serves cw columns and ch rows, e.g. in 4:2:0 pixel (5, 3) reads chroma
      // sample (2, 1).
      if (ur) u = ur[c / y.cw], v = vr[c / y.cw];
      uint32_t rr = clamp[yt + t.rv[v]], gg = clamp[yt + t.gu[u] + t.gv[v]], bb = clamp[yt + t.bu[u]];
      uint32_t a = ar && c < alpha_w ? ar[c] : 255;
      // Blue in bits 0-7, green 8-15, red 16-23 and alpha 24-31, as MakeFrame packs them.
      out[c] = bb | gg << 8 | rr << 16 | a << 24;
    }
  }
}

// The frame's planes as the encoder takes them (4:2:0): luma and alpha as they are (alpha
// from a second clip is 255 where that clip does not reach), chroma averaged down from 4:2:2
// and 4:4:4, rounding to nearest.
struct FramePlanes {
  std::vector<uint8_t> cb, cr, alpha;
  VellMakePlanes planes{};
};

// For 4:2:0 the planes point straight into y.buf, and 444alpha's alpha does too, so they stay
// valid only until the next ReadY4mFrame. Other layouts are averaged into out's own vectors.
void Y4mToPlanes(const Y4m& y, const Y4m* alpha, FramePlanes* out) {
  const uint32_t w = y.width, h = y.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint8_t* Y = y.buf.data();
  const size_t luma = size_t(w) * h;
  VellMakePlanes& p = out->planes;
  // Luma is always the frame's own plane; chroma and alpha stay null for mono without a second
  // clip.
  p = VellMakePlanes{w, h, Y, w, nullptr, 0, nullptr, 0, nullptr, 0};
  if (y.cw) {
    const uint32_t sw = (w + y.cw - 1) / y.cw, sh = (h + y.ch - 1) / y.ch;
    const uint8_t* U = Y + luma;
    const uint8_t* V = U + size_t(sw) * sh;
    if (y.cw == 2 && y.ch == 2) {
      p.cb = U, p.cr = V, p.cb_pitch = p.cr_pitch = sw;
    } else {
      out->cb.resize(size_t(cw) * ch), out->cr.resize(size_t(cw) * ch);
      // Source rows and columns covered by chroma sample (i, j), the last one repeated at
      // an odd edge.
      const uint32_t fx = 2 / y.cw, fy = 2 / y.ch;
      // fx by fy source samples make one output sample: 4:2:2 averages vertical pairs (1 x 2) and
      // 4:4:4 averages blocks of 2 x 2.
      for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* src = plane ? V : U;
        uint8_t* dst = plane ? out->cr.data() : out->cb.data();
        for (uint32_t j = 0; j < ch; ++j)
          for (uint32_t i = 0; i < cw; ++i) {
            uint32_t sum = 0;
            // At an odd edge min() repeats the last row or column. E.g. 4:4:4 with height 5 has 3
            // chroma rows, and row 2 averages source row 4 with itself.
            for (uint32_t dy = 0; dy < fy; ++dy)
              for (uint32_t dx = 0; dx < fx; ++dx)
                sum += src[size_t(std::min(j * fy + dy, sh - 1)) * sw + std::min(i * fx + dx, sw - 1)];
            // Rounds to nearest: 10, 11, 11 and 11 sum to 43, and (43 + 2) / 4 is 11.
            dst[size_t(j) * cw + i] = uint8_t((sum + fx * fy / 2) / (fx * fy));
          }
      }
      p.cb = out->cb.data(), p.cr = out->cr.data(), p.cb_pitch = p.cr_pitch = cw;
    }
    // 444alpha's alpha plane follows V at the full luma pitch.
    if (y.alpha) p.alpha = V + size_t(sw) * sh, p.alpha_pitch = w;
  }
  // A second clip replaces any alpha set above. Its luma is copied row by row into a w x h plane
  // prefilled with 255, cut to the smaller width and height.
  if (alpha) {
    out->alpha.assign(luma, 255);
    for (uint32_t r = 0; r < std::min(h, alpha->height); ++r)
      std::memcpy(&out->alpha[size_t(r) * w], &alpha->buf[size_t(r) * alpha->width], std::min(w, alpha->width));
    p.alpha = out->alpha.data(), p.alpha_pitch = w;
  }
}

// Generated tone track of the sample clip.
struct Tone {
  // Next sample frame to generate.
  uint64_t sample = 0;
  // Sample frames in the whole track.
  uint64_t total = 0;
};
// Fills whole 4-byte frames of 16-bit stereo, as many as fit and remain, and returns the bytes
// written. E.g. a request for 4098 bytes gives 1024 frames and 4096 bytes, and the result is 0
// once the track is done.
uint32_t ToneCallback(VELLMAKE*, void* user, void* dest, uint32_t bytes) {
  Tone* t = static_cast<Tone*>(user);
  uint64_t n = std::min<uint64_t>(bytes / 4, t->total - t->sample);
  vsample::MakeTone(22050, 2, t->sample, uint32_t(n), static_cast<int16_t*>(dest));
  t->sample += n;
  return uint32_t(n * 4);
}

// ---- progress ----

vtools::ProgressLine g_progress;
bool g_quiet = false;

// Kind 2 is printed on its own line after the progress line is broken. Any other callback counts
// only when its text is "Compressing", and then it returns 1 once SIGINT has been seen.
int32_t Callback(int32_t kind, VELLMAKE* h, const char* text) {
  if (kind == 2) {
    g_progress.Break();
    std::fprintf(stderr, "vellconv: %s\n", text);
    return 0;
  }
  if (std::strcmp(text, "Compressing") != 0) return 0;
  // Progress advances only for a positive frame number.
  if (h->progress_frame > 0) g_progress.Update(uint32_t(h->progress_frame), h->frames_done);
  return g_interrupted ? 1 : 0;
}

// Takes the whole string as decimal; empty text, trailing characters and values beyond 32 bits are
// refused.
bool ParseUint(const char* s, uint32_t* v) {
  char* end = nullptr;
  unsigned long x = std::strtoul(s, &end, 10);
  if (!s[0] || *end || x > 0xFFFFFFFFul) return false;
  *v = uint32_t(x);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out, alpha_path;
  std::vector<std::string> wavs;
  // key stays 0xFFFFFFFF when -k is absent and is replaced later by ten seconds of frames. A
  // threads value of 0 leaves VellMakeSetMaxCPUs uncalled.
  uint32_t kbits = 1500, max_kbits = 0, key = 0xFFFFFFFFu, lookahead = 16, quality = 10, threads = 0, scale = 0;
  uint32_t gen_seconds = 0, gen_w = 320, gen_h = 240;
  uint32_t speed = 0, tune = VELLMAKE_TUNE_SAD;
  bool gray = false, gen = false, gen_alpha = false, rgb = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Both helpers exit with status 2 when the option's argument is missing, or for value, when it
    // is not a number.
    auto value = [&](uint32_t* v) {
      if (i + 1 >= argc || !ParseUint(argv[i + 1], v)) {
        std::fprintf(stderr, "vellconv: %s needs a number\n", a.c_str());
        std::exit(2);
      }
      ++i;
    };
    auto text = [&](std::string* s) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vellconv: %s needs an argument\n", a.c_str());
        std::exit(2);
      }
      *s = argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "-o") {
      text(&out);
    } else if (a == "-a") {
      std::string w;
      text(&w);
      wavs.push_back(w);
    } else if (a == "-A") {
      text(&alpha_path);
    } else if (a == "-r") {
      value(&kbits);
    } else if (a == "-m") {
      value(&max_kbits);
    } else if (a == "-k") {
      value(&key);
    } else if (a == "-l") {
      value(&lookahead);
    } else if (a == "-q") {
      value(&quality);
    } else if (a == "-t") {
      value(&threads);
    } else if (a == "-s") {
      value(&scale);
    } else if (a == "-g") {
      gray = true;
    } else if (a == "--rgb") {
      rgb = true;
    } else if (a == "--speed") {
      if (i + 1 >= argc || !ParseUint(argv[i + 1], &speed) || speed > VELLMAKE_MAX_SPEED) {
        std::fprintf(stderr, "vellconv: --speed needs a level from 0 to %u\n", VELLMAKE_MAX_SPEED);
        return 2;
      }
      ++i;
    } else if (a == "--tune") {
      const std::string v = i + 1 < argc ? argv[i + 1] : "";
      if (v != "sad" && v != "psnr") {
        std::fprintf(stderr, "vellconv: --tune needs sad or psnr\n");
        return 2;
      }
      tune = v == "psnr" ? VELLMAKE_TUNE_PSNR : VELLMAKE_TUNE_SAD;
      ++i;
    } else if (a == "--generate") {
      value(&gen_seconds);
      gen = true;
    } else if (a == "--alpha") {
      gen_alpha = true;
    } else if (a == "--quiet") {
      g_quiet = true;
    } else if (a == "--size") {
      std::string s;
      text(&s);
      // E.g. "640x480"; each side must be 1 to 4096.
      if (std::sscanf(s.c_str(), "%ux%u", &gen_w, &gen_h) != 2 || !gen_w || !gen_h || gen_w > 4096 || gen_h > 4096) {
        std::fprintf(stderr, "vellconv: bad --size %s\n", s.c_str());
        return 2;
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "vellconv: unknown option %s\n", a.c_str());
      Usage(stderr);
      return 2;
    } else if (in.empty()) {
      in = a;
    } else {
      std::fprintf(stderr, "vellconv: more than one input\n");
      return 2;
    }
  }
  // Requires an output, exactly one of an input file and --generate, a nonzero length for
  // --generate, -s up to 6, -q up to 199 and a nonzero rate.
  if (out.empty() || (in.empty() && !gen) || (gen && (!in.empty() || gen_seconds == 0)) || scale > 6 || quality > 199 ||
      kbits == 0) {
    Usage(stderr);
    return 2;
  }

  Y4m y4m, alpha;
  std::string err;
  uint32_t width, height, fps_num, fps_den, frames;
  bool has_alpha = false;
  if (gen) {
    // Generated clips run at 25 fps, so 4 seconds are 100 frames.
    width = gen_w, height = gen_h, fps_num = 25, fps_den = 1, frames = gen_seconds * 25;
    has_alpha = gen_alpha;
  } else {
    if (!OpenY4m(in.c_str(), &y4m, &err)) {
      std::fprintf(stderr, "vellconv: %s\n", err.c_str());
      return 1;
    }
    width = y4m.width, height = y4m.height, fps_num = y4m.fps_num, fps_den = y4m.fps_den, frames = y4m.frames;
    has_alpha = y4m.alpha;
    // A mono clip has no chroma, so it is encoded grayscale whatever -g says.
    if (y4m.cw == 0) gray = true;
    if (!alpha_path.empty()) {
      if (!OpenY4m(alpha_path.c_str(), &alpha, &err)) {
        std::fprintf(stderr, "vellconv: %s\n", err.c_str());
        return 1;
      }
      // -A brings alpha even when the main clip has none.
      has_alpha = true;
    }
    if (frames == 0) {
      std::fprintf(stderr, "vellconv: %s holds no frames\n", in.c_str());
      return 1;
    }
  }

  // Sized before any track is added, so the &wav[t] contexts below stay valid; the vector never
  // grows.
  std::vector<vtools::WavInput> wav(wavs.size());
  std::vector<VellMakeTrack> tracks;
  Tone tone;
  for (size_t t = 0; t < wavs.size(); ++t) {
    if (!wav[t].Open(wavs[t], &err)) {
      std::fprintf(stderr, "vellconv: %s\n", err.c_str());
      return 1;
    }
    // Each WAV becomes a track with its position as the first field, its own format and the shared
    // -q quality. Its reader serves as the callback's context.
    tracks.push_back({uint32_t(t), wav[t].rate(), wav[t].bits(), wav[t].channels(), quality, &wav[t],
                      vtools::WavInput::Callback});
  }
  // The tone plays only with --generate and no -a: 22050 Hz, 16-bit stereo, gen_seconds x 22050
  // sample frames.
  if (gen && wavs.empty()) {
    tone.total = uint64_t(gen_seconds) * 22050;
    tracks.push_back({0, 22050, 16, 2, quality, &tone, ToneCallback});
  }

  if (threads) VellMakeSetMaxCPUs(threads);
  // Bytes per frame from the data rate.
  uint64_t target = uint64_t(kbits) * 1000 / 8 * fps_den / fps_num;
  // E.g. 1500 kbit/s at 25 fps is 187500 bytes a second, which gives a target of 7500 bytes a
  // frame and by default a maximum of 30000.
  uint64_t max = uint64_t(max_kbits ? max_kbits : 4 * kbits) * 1000 / 8 * fps_den / fps_num;
  // The target never drops below 64 bytes, and the maximum never drops below the target.
  if (target < 64) target = 64;
  if (max < target) max = target;
  // Ten seconds of frames, e.g. 250 at 25 fps or 299 at 30000:1001.
  if (key == 0xFFFFFFFFu) key = 10 * fps_num / fps_den;
  // E.g. scale 2, grayscale, without alpha gives 102.
  uint32_t flags = scale + (gray ? 100 : 0) + (has_alpha ? 1000 : 0);

  // Installed before encoding, so an interrupt stops the feeding of frames while the file is still
  // closed below.
  signal(SIGINT, OnInterrupt);
  g_progress.Start(frames, g_quiet);
  // A row pitch of 4 bytes per pixel matches px, which holds width x height 32-bit pixels.
  VELLMAKE* h = VellMake(out.c_str(), int32_t(width * 4), width, height, frames, key, flags, fps_num, fps_den,
                         uint32_t(tracks.size()), tracks.empty() ? nullptr : tracks.data(), lookahead, Callback);
  if (!h) return 1;
  if (!VellMakeSetSpeed(h, speed) || !VellMakeSetTune(h, tune)) {
    VellMakeClose(h, 1);
    return 1;
  }
  std::vector<uint32_t> px(size_t(width) * height);
  FramePlanes planes;
  uint32_t fed = 0;
  // Feeding stops at the last frame, on an interrupt or on an encoder error.
  for (; fed < frames && !g_interrupted && !h->error; ++fed) {
    if (gen) {
      vsample::MakeFrame(width, height, fed, px.data());
      // Without --alpha, the generated disc's half alpha is overwritten with opaque.
      if (!has_alpha)
        for (auto& p : px) p |= 0xFF000000u;
    } else {
      if (!ReadY4mFrame(&y4m)) break;
      // Once the alpha clip runs out its buffer is filled with 255, so the later frames are
      // opaque.
      if (!alpha_path.empty() && !ReadY4mFrame(&alpha)) std::fill(alpha.buf.begin(), alpha.buf.end(), 255);
      if (!rgb) {
        Y4mToPlanes(y4m, alpha_path.empty() ? nullptr : &alpha, &planes);
        // The maximum is clamped to 32 bits; a frame that is refused ends the feeding.
        if (!VellMakePutPlanes(h, uint32_t(target), uint32_t(std::min<uint64_t>(max, 0xFFFFFFFFu)), fed == 0,
                               &planes.planes))
          break;
        // continue skips the RGB path but still counts the frame in fed.
        continue;
      }
      Y4mToPixels(y4m, alpha_path.empty() ? nullptr : &alpha, &px);
    }
    VellMakePutVideo(h, uint32_t(target), uint32_t(std::min<uint64_t>(max, 0xFFFFFFFFu)), fed == 0, px.data());
  }
  // Read before VellMakeClose, after which h is not used.
  uint32_t written = h->frames_done;
  bool failed = h->error;
  uint64_t size = VellMakeClose(h, 0);
  g_progress.Break();
  if (failed || size == 0) {
    std::fprintf(stderr, "vellconv: encoding failed\n");
    return 1;
  }
  double secs = g_progress.Seconds();
  // An interrupted run reports the encoder's frame count, and a finished one reports the frames
  // fed.
  std::fprintf(stderr, "%s: %llu bytes, %s%u frames in %.1f s\n", out.c_str(), (unsigned long long)size,
               g_interrupted ? "interrupted after " : "", g_interrupted ? written : fed, secs);
  // 130 is the usual shell status for a run ended by SIGINT (128 + 2).
  return g_interrupted ? 130 : 0;
}
