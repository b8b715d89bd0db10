// Fuzzes the QuickTime / MP4 reader through its exported entry points: the input is a
// file; the picture reader draws up to 16 frames (also after going back to frame 2) and
// the sound reader delivers its PCM in pieces, also after going to the middle. Calls may
// fail but must not crash, hang or touch memory outside their buffers; a sound read
// delivers whole sample frames, never more than asked.
// Seeds: the fixtures in fuzz/seeds/quicktime_read_fuzz (scripts/fuzz.sh passes them on).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kepqt.h"

using vfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::MemoryFile file(data, size, "quicktime_read_fuzz");
  if (!file.ok()) return 0;
  const char* path = file.path();
  if (QTFILE* q = QTFileOpen(path, 0, 0)) {
    Check(q->width > 0 && q->height > 0 && q->pitch == q->width * 4 && q->frames > 0, "picture reader");
    Check(q->rate_num && q->rate_den, "rate");
    for (uint32_t n = 0; n < q->frames && n < 16; ++n) {
      QTFileGet(q);
      volatile uint8_t last = q->pixels[size_t(q->pitch) * q->height - 1];
      (void)last;
    }
    QTFileGoto(q, 2);
    QTFileGet(q);
    QTFileClose(q);
  }
  for (uint32_t track = 1; track <= 2; ++track) {
    QTSFILE* s = QTSFileOpen(path, track);
    if (!s) continue;
    const uint32_t frame = s->channels * s->bits / 8;
    Check(frame > 0 && (s->bits == 8 || s->bits == 16), "sound format");
    std::vector<uint8_t> buffer(4099);
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < 32; ++i) {
        const uint32_t want = 1 + uint32_t(i * 997) % uint32_t(buffer.size());
        const uint32_t got = QTSFileGet(s, buffer.data(), want);
        Check(got <= want && got % frame == 0, "sound counts");
        if (!got) break;
      }
      QTSFileGoto(s, 50);
    }
    QTSFileClose(s);
  }
  return 0;
}
