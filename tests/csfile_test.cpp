// The compressed sound file (CSFile) and its packet decoder (CSDecode).
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/audio_encoder.h"
#include "decoder/bitstream.h"
#include "kepsound.h"
#include "mediautil/huffman/huff_decode.h"
#include "tests/sound_fixtures.h"
#include "tests/testutil.h"

namespace {

using vtest::Bytes;

// The test's open settings, passed to CSFileOpen in its argument order by Open. They default to
// quality 4 and zero for every other field; the command-line parser's own default quality is 104,
// tested below.
struct Options {
  uint32_t quality = 4;
  int32_t pad = 0, loop = 0;
  uint32_t lead_ms = 0, length_ms = 0;
  uint32_t rate = 0, bits = 0, channels = 0;
  uint32_t raw_format = 0;
};

// The three zeros after channels and the one after raw_format are passed unchanged in every test.
// Messages go to the vtest callback.
CSFILE* Open(const std::string& path, const Options& o) {
  return CSFileOpen(path.c_str(), o.quality, o.pad, o.loop, o.lead_ms, o.length_ms, o.rate, o.bits, o.channels, 0, 0,
                    0, o.raw_format, 0, vtest::Messages::Callback);
}

// Writes packets of `packet` PCM bytes until the file says it is done (at most `limit`
// bytes of lead and sound for looping files, then a closing call); returns the packets.
std::vector<Bytes> WritePackets(CSFILE* cs, const std::string& out, uint32_t packet, uint64_t limit = 0) {
  // Packets are written to a real file and cut apart again afterwards. Each CSFilePut returns the
  // byte count it wrote, which is how the split is found.
  KEPFILE* f = KEPFileCreate(65536, out.c_str());
  CSFileSetOutput(cs, f);
  std::vector<uint64_t> sizes;
  // The guard caps the loop at 100000 puts, so a file that never reports 0 ends the test instead
  // of hanging it.
  for (int guard = 0; guard < 100000; ++guard) {
    uint32_t want = packet;
    // A looping file is fed only while limit lasts. With packet 2048 and limit 5000 it asks for
    // 2048, 2048 and 904, then stops at limit 0; a limit of 0 makes no put at all.
    if (cs->loop) {
      if (limit == 0) break;
      if (want > limit) want = uint32_t(limit);
      limit -= want;
    }
    const uint32_t n = CSFilePut(cs, want);
    // A put that writes nothing means the sound is finished.
    if (n == 0) break;
    sizes.push_back(n);
  }
  // Looping files get one closing put of 0 bytes; its packet is kept only if it wrote something.
  if (cs->loop) {
    const uint32_t n = CSFilePut(cs, 0);
    if (n) sizes.push_back(n);
  }
  KEPFileClose(f);
  const Bytes file = vtest::ReadFile(out);
  std::vector<Bytes> packets;
  size_t at = 0;
  // The recorded sizes are applied in order, so packet k is the k-th put's bytes.
  for (uint64_t s : sizes) {
    packets.emplace_back(file.begin() + long(at), file.begin() + long(at + s));
    at += s;
  }
  // The sizes must cover the whole file exactly, with no gap and no trailing bytes.
  EXPECT_EQ(at, file.size());
  return packets;
}

// Decodes each packet into its own buffer and concatenates the PCM in packet order.
Bytes DecodePackets(const std::vector<Bytes>& packets, uint32_t kind, uint32_t rate, uint32_t bits, uint32_t channels) {
  CSDECODER* d = CSDecodeOpen(kind, rate, bits, channels);
  EXPECT_NE(d, nullptr);
  Bytes out;
  for (const Bytes& p : packets) {
    // The decoder is asked for the packet's PCM size first, and that size is then given as the
    // exact capacity.
    const int64_t want = CSDecodePacketBytes(d, p.data(), uint32_t(p.size()));
    EXPECT_GE(want, 0);
    // One spare byte lets the decoder write at offset 1, so its output starts one byte past the
    // buffer's start.
    Bytes pcm(size_t(want) + 1);
    const int64_t got = CSDecodePacket(d, p.data(), uint32_t(p.size()), pcm.data() + 1, uint32_t(want));
    EXPECT_EQ(got, want) << d->error;
    // A failed packet returns -1, and the got > 0 check keeps it from appending anything.
    if (got > 0) out.insert(out.end(), pcm.begin() + 1, pcm.begin() + 1 + got);
  }
  CSDecodeClose(d);
  return out;
}

// A file's packets, and what they decode to in the format the file delivered.
struct Trip {
  std::vector<Bytes> packets;
  Bytes pcm;
  uint64_t decoded_total = 0;
  // Largest sample error the file allows for its level, as reported by the file.
  int32_t tolerance = 0;
  uint32_t kind = 0;
};

// Writes the packets to in + ".pak", then decodes them with the rate, bits and channels of the
// sound the file delivered.
Trip RoundTrip(const std::string& in, const Options& o, uint32_t packet, uint64_t limit = 0) {
  Trip t;
  CSFILE* cs = Open(in, o);
  EXPECT_NE(cs, nullptr);
  if (!cs) return t;
  t.packets = WritePackets(cs, in + ".pak", packet, limit);
  // These values and the sound's format are read before CSFileClose, and cs is not touched after
  // the close.
  t.decoded_total = cs->decoded_total;
  t.tolerance = cs->tolerance;
  t.kind = cs->packet_kind;
  const SFILE& s = *cs->sound;
  const uint32_t rate = s.rate, bits = s.bits, channels = s.channels;
  CSFileClose(cs);
  t.pcm = DecodePackets(t.packets, t.kind, rate, bits, channels);
  return t;
}

// Sample i of little-endian 16-bit PCM, sign-extended: bytes 0x00, 0x80 give -32768.
int Sample16(const Bytes& b, size_t i) { return int16_t(uint16_t(b[2 * i] | b[2 * i + 1] << 8)); }

TEST(CSFile, QualityChoosesTheCoderMaskAndTolerance) {
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("s22.wav"), vtest::PcmWav(22050, 16, 1, vtest::Sweep(22050, 16, 1, 100)));
  vtest::WriteFile(dir.File("s11.wav"), vtest::PcmWav(11025, 16, 2, vtest::Sweep(11025, 16, 2, 100)));
  vtest::WriteFile(dir.File("s8.wav"), vtest::PcmWav(22050, 8, 1, vtest::Sweep(22050, 8, 1, 100)));
  vtest::WriteFile(dir.File("s.raw"), vtest::Sweep(8000, 8, 1, 100));
  struct Case {
    const char* file;
    uint32_t quality, bits, raw;
    uint32_t kind, level, mask;
    int32_t tolerance;
  };
  // Quality picks the coder and level. 104 gives the transform coder at level 4 only for 16-bit
  // sound at 22050 Hz, and DPCM at level 4 below 16000 Hz or from raw input. The bits setting of 8
  // takes 155 down to level 55 with the byte mask 0xF8. In the raw format, adding 4 selects stored
  // packets.
  const Case cases[] = {
      {"s22.wav", 104, 0, 0, CSFILE_PACKET_TRANSFORM, 4, 0xFFFF, 1},
      {"s22.wav", 4, 0, 0, CSFILE_PACKET_DPCM, 4, 0xFFFF, 1},  // every delta exact
      {"s22.wav", 55, 0, 0, CSFILE_PACKET_DPCM, 55, 0xFF80, 192},
      {"s22.wav", 99, 0, 0, CSFILE_PACKET_DPCM, 99, 0xF800, 2048 + 1024 * 9 / 10},
      {"s22.wav", 155, 8, 0, CSFILE_PACKET_DPCM, 55, 0xF8, 7},  // 8-bit: no transform coder
      {"s8.wav", 37, 0, 0, CSFILE_PACKET_DPCM, 37, 0xFC, 2},
      {"s11.wav", 104, 0, 0, CSFILE_PACKET_DPCM, 4, 0xFFFF, 1},  // below 16000 Hz
      {"s.raw", 104, 0, 8000 * 8 + 0, CSFILE_PACKET_DPCM, 4, 0xFF, 0},
      {"s.raw", 104, 0, 8000 * 8 + 4, CSFILE_PACKET_STORED, 4, 0xFF, 0},  // bit 2: stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " quality " << c.quality);
    Options o;
    o.quality = c.quality;
    o.bits = c.bits;
    o.raw_format = c.raw;
    CSFILE* cs = Open(dir.File(c.file), o);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->packet_kind, c.kind);
    // An encoder object exists exactly when the transform coder was chosen.
    EXPECT_EQ(cs->encoder != nullptr, c.kind == CSFILE_PACKET_TRANSFORM);
    EXPECT_EQ(cs->store_raw, int32_t(c.kind == CSFILE_PACKET_STORED));
    EXPECT_EQ(cs->level, c.level);
    EXPECT_EQ(cs->mask, c.mask);
    EXPECT_EQ(cs->tolerance, c.tolerance);
    // The silence word is zero for 16-bit sound and 0x80 bytes otherwise.
    EXPECT_EQ(cs->silence, cs->sound->bits == 16 ? 0u : 0x80808080u);
    CSFileClose(cs);
  }
}

TEST(CSFile, CommandLineDefaultsAndSwitches) {
  char line[128] = "in.wav /P /R22050";
  uint32_t quality, rate;
  int32_t pad;
  // Null pointers skip outputs the test does not read. /P sets pad to 1, /R sets the rate, and
  // quality defaults to 104 without /L.
  CSFileCommandline(line, &quality, &pad, &rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(quality, 104u);
  EXPECT_EQ(pad, 1);
  EXPECT_EQ(rate, 22050u);
  char line2[128] = "in.wav /L55";
  // The same variables are reused. Pad and rate coming back as 0 shows that each parse sets them
  // afresh instead of keeping the previous line's values.
  CSFileCommandline(line2, &quality, &pad, &rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(quality, 55u);
  EXPECT_EQ(pad, 0);
  EXPECT_EQ(rate, 0u);
}

// DPCM round trips: exact where the mask keeps every bit, within the tolerance elsewhere;
// packet sizes that split the sound unevenly.
TEST(CSFile, DpcmPacketsRoundTrip) {
  vtest::TempDir dir;
  struct Format {
    uint32_t rate, bits, channels;
  };
  for (Format f : {Format{22050, 16, 1}, Format{44100, 16, 2}, Format{11025, 8, 1}, Format{8000, 8, 2}}) {
    // A quarter second of sweep at each format; the file in.wav is rewritten for every format.
    const Bytes src = vtest::Sweep(f.rate, f.bits, f.channels, f.rate / 4, f.rate);
    const std::string in = dir.File("in.wav");
    vtest::WriteFile(in, vtest::PcmWav(f.rate, f.bits, f.channels, src));
    for (uint32_t level : {0u, 4u, 9u, 25u, 55u, 99u}) {
      // Packet sizes of 1000, 4096 and 100000 bytes split the sound unevenly; the largest holds it
      // all in one packet.
      for (uint32_t packet : {1000u, 4096u, 100000u}) {
        SCOPED_TRACE(testing::Message() << f.rate << "/" << f.bits << "/" << f.channels << " level " << level
                                        << " packet " << packet);
        Options o;
        o.quality = level;
        const Trip t = RoundTrip(in, o, packet);
        EXPECT_EQ(t.kind, uint32_t(CSFILE_PACKET_DPCM));
        EXPECT_EQ(t.decoded_total, src.size());
        const Bytes& got = t.pcm;
        ASSERT_EQ(got.size(), src.size());
        // Levels below 10 must round-trip bit for bit.
        if (level < 10) {
          EXPECT_TRUE(got == src);
          continue;
        }
        int worst = 0;
        // One error per sample: 16-bit samples are compared as signed values, 8-bit ones as
        // unsigned bytes.
        for (size_t i = 0; i < src.size() / (f.bits / 8); ++i) {
          const int e = f.bits == 16 ? std::abs(Sample16(got, i) - Sample16(src, i)) : std::abs(got[i] - src[i]);
          worst = std::max(worst, e);
        }
        EXPECT_LE(worst, t.tolerance);
        EXPECT_GT(worst, 0);  // the level really dropped bits
      }
    }
  }
}

TEST(CSFile, MaskedDeltasNeverWrapAtFullScale) {
  vtest::TempDir dir;
  // Loud samples next to both ends of the range: a masked delta from -32700 down towards
  // -32768 would land below -32768 and wrap to a loud positive value.
  Bytes src;
  // Samples alternate between values next to both ends of the 16-bit range, repeated 40 times as
  // little-endian bytes.
  const int16_t values[] = {-32700, -32768, -32760, 32767, 32700, 32767, -32768, 0, -32768};
  for (int i = 0; i < 40; ++i)
    for (int16_t v : values) {
      src.push_back(uint8_t(v));
      src.push_back(uint8_t(uint16_t(v) >> 8));
    }
  vtest::WriteFile(dir.File("loud.wav"), vtest::PcmWav(22050, 16, 1, src));
  Options o;
  // Quality 55 gives the mask 0xFF80 and a tolerance of 192 in the table above, which is the bound
  // checked per sample.
  o.quality = 55;
  const Bytes got = RoundTrip(dir.File("loud.wav"), o, 4096).pcm;
  ASSERT_EQ(got.size(), src.size());
  for (size_t i = 0; i < src.size() / 2; ++i) EXPECT_LE(std::abs(Sample16(got, i) - Sample16(src, i)), 192) << i;
}

TEST(CSFile, PacketLayoutOfEightBitMonoAndSixteenBitStereo) {
  vtest::TempDir dir;
  struct Case {
    uint32_t bits, channels, format, trees;
  };
  // Each layout has its own 3-bit format code and tree count: 8-bit mono has 1 tree, 8-bit stereo
  // and 16-bit mono have 2, and 16-bit stereo has 4.
  for (Case c : {Case{8, 1, 1, 1}, Case{8, 2, 3, 2}, Case{16, 1, 5, 2}, Case{16, 2, 7, 4}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.channels << " ch");
    const Bytes src = vtest::Sweep(8000, c.bits, c.channels, 300, 9);
    vtest::WriteFile(dir.File("in.wav"), vtest::PcmWav(8000, c.bits, c.channels, src));
    CSFILE* cs = Open(dir.File("in.wav"), Options{});
    ASSERT_NE(cs, nullptr);
    // A packet size of 1 << 20 is larger than any of these sounds, so one packet holds everything.
    const std::vector<Bytes> packets = WritePackets(cs, dir.File("o.pak"), 1u << 20);
    CSFileClose(cs);
    ASSERT_EQ(packets.size(), 1u);
    const Bytes& p = packets[0];
    // Packets are padded to whole 4-byte words. Word 0 holds the packet's own size, and word 1 the
    // number of PCM bytes it decodes to.
    EXPECT_EQ(p.size() % 4, 0u);
    EXPECT_EQ(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24), p.size());
    EXPECT_EQ(uint32_t(p[4] | p[5] << 8 | p[6] << 16 | p[7] << 24), src.size());
    vell::BitReader br(p.data() + 8, p.size() - 8);
    EXPECT_EQ(br.Read(3), c.format);
    for (uint32_t t = 0; t < c.trees; ++t) {
      vell::HuffDecoder* h = vell::HuffDecoderOpen(true);
      EXPECT_TRUE(vell::HuffReadTree(h, br));
      EXPECT_EQ(h->state, uint32_t(vell::HUFF_TREE_FULL));
      vell::HuffDecoderClose(h);
    }
    // The first samples, second channel first, 16-bit ones high byte first.
    const uint32_t width = c.bits / 8;
    // Counts ch down from channels - 1 to 0. For 16-bit stereo it reads src[3] then src[2], then
    // src[1] then src[0].
    for (uint32_t ch = c.channels; ch-- > 0;) {
      if (width == 2) {
        EXPECT_EQ(br.Read(8), src[2 * ch + 1]);
        EXPECT_EQ(br.Read(8), src[2 * ch]);
      } else {
        EXPECT_EQ(br.Read(8), src[ch]);
      }
    }
  }
}

TEST(CSFile, LeadSilenceComesFirst) {
  vtest::TempDir dir;
  const Bytes src = vtest::Sweep(22050, 16, 1, 2205);
  vtest::WriteFile(dir.File("in.wav"), vtest::PcmWav(22050, 16, 1, src));
  for (uint32_t quality : {4u, 30u}) {
    Options o;
    o.quality = quality;
    o.lead_ms = 100;
    CSFILE* cs = Open(dir.File("in.wav"), o);
    ASSERT_NE(cs, nullptr);
    // 100 ms at 22050 Hz is 2205 samples, which is 4410 bytes of 16-bit mono.
    EXPECT_EQ(cs->lead_total, 4410u);
    CSFileClose(cs);
    const Bytes got = RoundTrip(dir.File("in.wav"), o, 3000).pcm;
    ASSERT_EQ(got.size(), 4410u + src.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4410), Bytes(4410, 0));
    // Quality 30 is lossy, so only the lead is compared there; quality 4 must reproduce the sound
    // exactly.
    if (quality == 4) {
      EXPECT_EQ(Bytes(got.begin() + 4410, got.end()), src);
    }
  }
  // 8-bit silence is 0x80.
  vtest::WriteFile(dir.File("in8.wav"), vtest::PcmWav(8000, 8, 1, Bytes(50, 0x90)));
  Options o;
  o.lead_ms = 10;
  const Bytes got = RoundTrip(dir.File("in8.wav"), o, 64).pcm;
  // 10 ms at 8000 Hz of 8-bit mono is 80 bytes of 0x80 silence, followed by the 50 source bytes.
  Bytes want(80, 0x80);
  want.insert(want.end(), 50, 0x90);
  EXPECT_EQ(got, want);
}

TEST(CSFile, LengthPadAndLoop) {
  vtest::TempDir dir;
  const Bytes src = vtest::Sweep(8000, 16, 1, 1600);  // 200 ms
  vtest::WriteFile(dir.File("in.wav"), vtest::PcmWav(8000, 16, 1, src));
  // 500 ms at 8000 Hz of 16-bit mono is 8000 bytes; the source is 3200 bytes.
  const size_t length = 8000 * 2 / 2;  // 500 ms
  struct Case {
    const char* what;
    int32_t pad, loop;
    uint32_t length_ms;
    Bytes want;
  };
  Bytes padded = src;
  padded.resize(length, 0);
  Bytes looped;
  while (looped.size() < length) looped.insert(looped.end(), src.begin(), src.end());
  looped.resize(length);
  Bytes ended = src;
  // With 2048-byte packets, the second packet (bytes 2048 to 4096) reaches past the 3200 source
  // bytes and is filled out with silence.
  ended.resize(2048 * 2, 0);  // the packet that meets the end is filled with silence
  const Case cases[] = {
      {"pad", 1, 0, 500, padded},
      {"loop", 0, 1, 500, looped},
      {"no pad", 0, 0, 500, ended},
      {"shorter length", 0, 0, 62, Bytes(src.begin(), src.begin() + 992)},
      {"whole sound", 0, 0, 0, src},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.pad = c.pad;
    o.loop = c.loop;
    o.length_ms = c.length_ms;
    // The limit of 8000 bytes only matters to the looping case, which is the one that never ends
    // by itself.
    EXPECT_TRUE(RoundTrip(dir.File("in.wav"), o, 2048, length).pcm == c.want);
  }
}

TEST(CSFile, StoredPacketsHoldThePcm) {
  vtest::TempDir dir;
  const Bytes src = vtest::Sweep(11025, 16, 2, 1000);
  vtest::WriteFile(dir.File("in.raw"), src);
  Options o;
  // Bit 2 selects stored packets and the low bits give 16-bit stereo. 1000 frames of 4 bytes make
  // 4000 bytes, which 1500-byte packets split into 1500, 1500 and 1000.
  o.raw_format = 11025 * 8 + 4 + 3;  // stored, 16-bit stereo
  const Trip t = RoundTrip(dir.File("in.raw"), o, 1500);
  EXPECT_EQ(t.kind, uint32_t(CSFILE_PACKET_STORED));
  ASSERT_EQ(t.packets.size(), 3u);
  // A stored packet is its 4-byte size word followed by the PCM unchanged.
  EXPECT_EQ(t.packets[0].size(), 4u + 1500u);
  EXPECT_TRUE(std::equal(t.packets[0].begin() + 4, t.packets[0].end(), src.begin()));
  EXPECT_TRUE(t.pcm == src);
}

// The transform coder sees the same blocks whatever the packet size: the decoded packets
// equal one straight pass of the coder and its decoder over the whole sound.
TEST(CSFile, TransformPacketsRoundTrip) {
  vtest::TempDir dir;
  for (uint32_t channels : {1u, 2u}) {
    const uint32_t rate = 22050;
    const Bytes src = vtest::Sweep(rate, 16, channels, rate / 2, 5);
    vtest::WriteFile(dir.File("in.wav"), vtest::PcmWav(rate, 16, channels, src));

    // The reference: every block in one pass, then decoded in one go.
    vell::AudioEncoder* e = vell::AudioEncoderCreate(rate, channels, true);
    Bytes coded;
    uint64_t handed = 0, accounted = 0;
    size_t fed = 0;
    // The loop runs on after all input is fed, with take 0, until every byte handed to the encoder
    // has been reported consumed. This flushes the encoder's last blocks.
    while (fed < src.size() || accounted < handed) {
      uint32_t wanted, bytes, consumed;
      uint8_t* in = vell::AudioEncoderInput(e, &wanted);
      const uint32_t take = uint32_t(std::min<size_t>(wanted, src.size() - fed));
      std::memcpy(in, src.data() + fed, take);
      fed += take;
      handed += take;
      const uint8_t* out = vell::AudioEncoderEncode(e, 4, take, &bytes, &consumed);
      accounted += consumed;
      coded.insert(coded.end(), out, out + bytes);
    }
    vell::AudioEncoderFree(e);
    vell::AudioDecoder* d = vell::AudioDecoderOpen(rate, channels, true);
    std::vector<int16_t> ref(src.size() / 2);
    ASSERT_EQ(vell::AudioDecodePacketTo(d, coded.data(), uint32_t(coded.size()), uint32_t(src.size()), ref.data(),
                                        uint32_t(src.size())),
              src.size());
    vell::AudioDecoderClose(d);
    // The reference decoder's int16 samples are taken as bytes in host order.
    const Bytes want(reinterpret_cast<const uint8_t*>(ref.data()), reinterpret_cast<const uint8_t*>(ref.data()) + src.size());

    for (uint32_t packet : {512u, 4410u, 65536u}) {
      SCOPED_TRACE(testing::Message() << channels << " ch, packet " << packet);
      Options o;
      o.quality = 104;
      const Trip t = RoundTrip(dir.File("in.wav"), o, packet);
      ASSERT_EQ(t.kind, uint32_t(CSFILE_PACKET_TRANSFORM));
      EXPECT_EQ(t.decoded_total, src.size());
      for (const Bytes& p : t.packets) EXPECT_EQ(p.size() % 4, 0u);
      EXPECT_TRUE(t.pcm == want);
    }
  }
}

TEST(CSFile, TreesTooDeepAreRebuiltFlatter) {
  // Deltas 0..31 with Fibonacci-like counts in one packet: the exact tree would need a 31-bit
  // code.
  std::vector<uint8_t> deltas;
  const std::vector<uint32_t> counts = vtest::DeepTreeCounts();
  // Delta k is repeated counts[k] times.
  for (uint8_t k = 0; k < counts.size(); ++k) deltas.insert(deltas.end(), counts[k], k);
  std::mt19937 rng(7);
  // A fixed seed keeps the shuffled order, and so the packet, the same on every run.
  std::shuffle(deltas.begin(), deltas.end(), rng);
  Bytes src(deltas.size() + 1);
  src[0] = 128;
  // Each byte is the previous one plus a delta, wrapping at 256, starting from 128.
  for (size_t i = 0; i < deltas.size(); ++i) src[i + 1] = uint8_t(src[i] + deltas[i]);
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("deep.raw"), src);
  Options o;
  // Quality 0 with raw 8000 Hz 8-bit input gives exact DPCM, so the rebuilt flatter tree must
  // still decode every byte exactly.
  o.quality = 0;
  o.raw_format = 8000 * 8;
  const Trip t = RoundTrip(dir.File("deep.raw"), o, uint32_t(src.size()));
  ASSERT_EQ(t.packets.size(), 1u);
  const Bytes& got = t.pcm;
  ASSERT_EQ(got.size(), src.size());
  size_t diff = 0;
  while (diff < src.size() && got[diff] == src[diff]) ++diff;
  EXPECT_EQ(diff, src.size());
}

TEST(CSDecode, DamagedPacketsAreRefused) {
  vtest::TempDir dir;
  const Bytes src = vtest::Sweep(11025, 16, 2, 500);
  vtest::WriteFile(dir.File("in.wav"), vtest::PcmWav(11025, 16, 2, src));
  CSFILE* cs = Open(dir.File("in.wav"), Options{});
  ASSERT_NE(cs, nullptr);
  const Bytes good = WritePackets(cs, dir.File("o.pak"), 1u << 20).at(0);
  CSFileClose(cs);

  auto word = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  struct Case {
    const char* what;
    Bytes packet;
    uint32_t capacity;
    uint32_t bits, channels;
  };
  // Half the packet, with its size word rewritten to match, so only the content is short.
  Bytes cut(good.begin(), good.begin() + long(good.size() / 2));
  word(cut, 0, uint32_t(cut.size()));
  Bytes odd_count = good;
  // A PCM count 2 bytes short of the full sound is not a whole 4-byte stereo frame.
  word(odd_count, 4, uint32_t(src.size() - 2));
  Bytes more = good;
  word(more, 4, uint32_t(src.size() * 2));
  // Each case must fail with -1 and leave a message in error. The mono case hands a stereo packet
  // to a mono decoder, and the three-byte case is shorter than the size word.
  const Case cases[] = {
      {"cut short", cut, 1u << 20, 16, 2},
      {"size word wrong", Bytes(good.begin(), good.end() - 4), 1u << 20, 16, 2},
      {"half a sample frame", odd_count, 1u << 20, 16, 2},
      {"more sound than codes", more, 1u << 20, 16, 2},
      {"buffer too small", good, uint32_t(src.size() - 4), 16, 2},
      {"other format", good, 1u << 20, 16, 1},
      {"three bytes", Bytes{3, 0, 0}, 100, 16, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CSDECODER* d = CSDecodeOpen(CSFILE_PACKET_DPCM, 11025, c.bits, c.channels);
    ASSERT_NE(d, nullptr);
    Bytes pcm(c.capacity);
    EXPECT_EQ(CSDecodePacket(d, c.packet.data(), uint32_t(c.packet.size()), pcm.data(), c.capacity), -1);
    EXPECT_NE(d->error[0], 0);
    CSDecodeClose(d);
  }
  // Opening is refused for the transform kind at 8 bits, for 12-bit DPCM, and for an unknown kind
  // of 7.
  EXPECT_EQ(CSDecodeOpen(CSFILE_PACKET_TRANSFORM, 22050, 8, 1), nullptr);
  EXPECT_EQ(CSDecodeOpen(CSFILE_PACKET_DPCM, 22050, 12, 1), nullptr);
  EXPECT_EQ(CSDecodeOpen(7, 22050, 16, 1), nullptr);
}

// Packets that hold no sound decode to nothing, also without a buffer; a DPCM packet still
// has its trees checked.
TEST(CSDecode, PacketsWithoutSoundNeedNoBuffer) {
  vtest::TempDir dir;
  vtest::WriteFile(dir.File("in.wav"), vtest::PcmWav(11025, 16, 2, vtest::Sweep(11025, 16, 2, 50)));
  CSFILE* cs = Open(dir.File("in.wav"), Options{});
  ASSERT_NE(cs, nullptr);
  Bytes dpcm = WritePackets(cs, dir.File("o.pak"), 1u << 20).at(0);
  CSFileClose(cs);
  // Zeroing word 1 leaves a packet that says it holds no sound.
  for (int i = 4; i < 8; ++i) dpcm[i] = 0;
  Bytes dpcm_cut(dpcm.begin(), dpcm.begin() + 9);
  // A 9-byte packet that says it is 9 bytes long has too few bytes for its trees, so it fails even
  // though it holds no sound.
  dpcm_cut[0] = 9;
  struct Case {
    uint32_t kind;
    Bytes packet;
    int64_t result;
  };
  const Case cases[] = {
      {CSFILE_PACKET_STORED, Bytes{4, 0, 0, 0}, 0},
      {CSFILE_PACKET_DPCM, dpcm, 0},
      {CSFILE_PACKET_DPCM, dpcm_cut, -1},
      {CSFILE_PACKET_TRANSFORM, Bytes{8, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", " << c.packet.size() << " bytes");
    CSDECODER* d = CSDecodeOpen(c.kind, 11025, 16, 2);
    ASSERT_NE(d, nullptr);
    // No buffer and a capacity of 0: packets that hold no sound return 0, and the cut DPCM one
    // returns -1.
    EXPECT_EQ(CSDecodePacket(d, c.packet.data(), uint32_t(c.packet.size()), nullptr, 0), c.result) << d->error;
    CSDecodeClose(d);
  }
}

}  // namespace
