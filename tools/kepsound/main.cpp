// kepsound: compressed sound packet files from any sound the media library reads, and back.
//
//   kepsound IN OUT.pak [switches]     writes the packets of IN's sound (a WAV, raw PCM, an AVI
//                                      or QuickTime/MP4 movie, a Vell movie or a program with
//                                      one, a list or numbered names)
//   kepsound --decode IN.pak OUT.wav   writes a packet file's sound as a PCM WAV
//
// Switches are written -X<value> or /X<value> and go to the library's command-line reader;
// the long options are this program's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kepfile.h"
#include "kepsound.h"
#include "tools/common/tool_output.h"
#include "tools/kepsound/pak_file.h"

namespace {

// PCM bytes per packet unless --packet says otherwise; Encode rounds it down to whole sample
// frames.
constexpr uint32_t kDefaultPacket = 16384;

int Usage(FILE* out) {
  std::fprintf(out,
               "usage: kepsound IN OUT.pak [switches]\n"
               "       kepsound --decode IN.pak OUT.wav\n"
               "\n"
               "Writes the sound of IN (WAV, raw PCM, AVI, QuickTime/MP4, Vell movie, program with a\n"
               "movie, list file or numbered name such as take??.wav*1-5) as compressed sound\n"
               "packets, or decodes a packet file back to a PCM WAV.\n"
               "\n"
               "switches (-X or /X):\n"
               "  -L<n>      quality: 0-99 Huffman-coded DPCM, 0 exact and higher levels coarser;\n"
               "             100 and above the transform coder at level n mod 100 (16-bit sound of\n"
               "             16000 Hz or more, else DPCM) (default 104)\n"
               "  -P         pad with silence to the length when the sound ends early\n"
               "  -R<hz>     sample rate (default the source's)\n"
               "  -B<8|16>   bits per sample (default the source's)\n"
               "  -C<1|2>    channels (default the source's)\n"
               "  -S<n> -E<n> start and end: milliseconds, or -frame for frame numbers\n"
               "  -T<n>      track of a movie (0 = the first)\n"
               "  -Y<1-5>    raw PCM input: 1 8-bit mono, 2 8-bit stereo, 3 16-bit mono, 4 16-bit\n"
               "             stereo, 5 8-bit mono stored uncompressed; -D<hz> its rate (default\n"
               "             11025), -K<bytes> where its data starts\n"
               "options:\n"
               "  --packet BYTES  PCM bytes per packet (default %u)\n"
               "  --lead MS       silence before the sound\n"
               "  --length MS     length of the sound (default all of it)\n"
               "  --loop          repeat the sound to fill the length\n"
               "  --quiet         no progress line\n",
               kDefaultPacket);
  // After a bad command line the text goes to stderr and the status is 2; for --help it goes to
  // stdout and the status is 0.
  return out == stderr ? 2 : 0;
}

// Set by --quiet, which turns off the progress line and the final summaries but not error
// messages.
bool g_quiet = false;
// True while a progress line ending in '\r' is on screen, so the next message or the end of
// encoding first moves to a new line.
bool g_progress_shown = false;

// Kinds 2 and 4 are messages on a line of their own. Every other kind is progress text, rewritten
// in place and padded to 60 columns, and it is shown only when stderr is a terminal and --quiet is
// off.
int32_t Status(const char* text, int32_t kind) {
  if (kind == 2 || kind == 4) {
    if (g_progress_shown) std::fputc('\n', stderr);
    g_progress_shown = false;
    std::fprintf(stderr, "kepsound: %s%s\n", kind == 4 ? "warning: " : "", text);
  } else if (!g_quiet && isatty(2)) {
    std::fprintf(stderr, "\r%-60s", text);
    g_progress_shown = true;
  }
  return 0;
}

bool ParseCount(const char* s, uint64_t limit, uint64_t* out) {
  char* end = nullptr;
  // A leading '-' is refused here because strtoull would accept it and wrap the negative value to
  // a large one.
  if (!*s || *s == '-') return false;
  const unsigned long long v = std::strtoull(s, &end, 10);
  // Trailing characters, as in "12k", and values above limit are refused. An overflowing number
  // comes back from strtoull as its largest value, which is above every limit passed in this file.
  if (*end || v > limit) return false;
  *out = v;
  return true;
}

bool IsPath(const char* s) {
  struct stat st;
  return stat(s, &st) == 0;
}

// A word that reads as a switch: -X or /X followed by a letter, that is not an existing path
// and (for /X) holds no further '/', which paths such as /tmp/out.pak do.
bool IsSwitch(const char* s) {
  // E.g. "-L104" and "/R22050" are switches. "-5" is not, since no letter follows the sign, and
  // "/tmp/out.pak" is not because of its second '/'.
  if ((s[0] != '-' && s[0] != '/') || !((s[1] >= 'A' && s[1] <= 'Z') || (s[1] >= 'a' && s[1] <= 'z'))) return false;
  if (s[0] == '/' && std::strchr(s + 1, '/')) return false;
  return !IsPath(s);
}

// True for an empty string too; Encode takes any other character left in the line after
// CSFileCommandline as an unknown switch.
bool Blank(const char* s) {
  for (; *s; ++s)
    if (*s != ' ') return false;
  return true;
}

// Output is written beside its final name and takes that name only when it is complete, so
// a failure never leaves a partial file or destroys an earlier one.
std::string PartName(const std::string& out) { return out + ".part"; }

// On a failed rename the part file is removed, so neither a partial output nor a stray .part file
// remains.
bool Finish(const std::string& out) {
  if (std::rename(PartName(out).c_str(), out.c_str()) == 0) return true;
  std::fprintf(stderr, "kepsound: cannot rename %s to %s\n", PartName(out).c_str(), out.c_str());
  std::remove(PartName(out).c_str());
  return false;
}

// Adapts the packet decoder's sink to a WavWriter; context must point to one.
bool PcmToWav(void* context, const uint8_t* pcm, size_t bytes) {
  return static_cast<vtools::WavWriter*>(context)->Write(pcm, bytes);
}

// Reads the header first only to learn the WAV's format, then lets DecodePak read the whole file.
int Decode(const std::string& in, const std::string& out) {
  FILE* f = std::fopen(in.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "kepsound: cannot open %s\n", in.c_str());
    return 1;
  }
  uint8_t head[kepsound::kPakHeaderSize];
  kepsound::PakHeader h;
  std::string error;
  const size_t got = std::fread(head, 1, sizeof head, f);
  if (!kepsound::ReadPakHeader(head, got, &h, &error)) {
    std::fclose(f);
    std::fprintf(stderr, "kepsound: %s: %s\n", in.c_str(), error.c_str());
    return 1;
  }
  // DecodePak expects the stream at the file's start and reads the header itself.
  std::rewind(f);
  vtools::WavWriter wav;
  if (!wav.Open(PartName(out), h.rate, h.channels, h.bits)) {
    std::fclose(f);
    std::fprintf(stderr, "kepsound: %s\n", wav.error().c_str());
    return 1;
  }
  const bool ok = kepsound::DecodePak(f, &h, PcmToWav, &wav, &error);
  std::fclose(f);
  if (!ok) {
    // The writer's own error, when it has one, says more than the generic message a failed sink
    // leaves in error.
    std::fprintf(stderr, "kepsound: %s: %s\n", in.c_str(), wav.error().empty() ? error.c_str() : wav.error().c_str());
    // The writer is closed before its part file is removed.
    wav.Close();
    std::remove(PartName(out).c_str());
    return 1;
  }
  if (!wav.Close()) {
    std::fprintf(stderr, "kepsound: %s\n", wav.error().c_str());
    std::remove(PartName(out).c_str());
    return 1;
  }
  if (!Finish(out)) return 1;
  if (!g_quiet)
    std::printf("%s: %u Hz, %u-bit, %u channel(s), %u sample frames\n", out.c_str(), h.rate, h.bits, h.channels,
                wav.frames());
  return 0;
}

// Any kind that is neither transform nor stored is named DPCM.
const char* KindName(uint32_t kind) {
  return kind == CSFILE_PACKET_TRANSFORM ? "transform coder" : kind == CSFILE_PACKET_STORED ? "stored PCM" : "DPCM";
}

int Encode(const std::string& in, const std::string& out, std::string switches, uint32_t packet, uint32_t lead_ms,
           uint32_t length_ms, bool loop) {
  uint32_t quality, rate, bits, channels, track, raw_format;
  int32_t pad, start, end;
  uint64_t raw_offset;
  // CSFileCommandline takes a writable, NUL-terminated line, and what it leaves in that line is
  // checked next.
  std::vector<char> line(switches.begin(), switches.end());
  line.push_back(0);
  CSFileCommandline(line.data(), &quality, &pad, &rate, &bits, &channels, &start, &end, &track, &raw_format,
                    &raw_offset);
  if (!Blank(line.data())) {
    std::fprintf(stderr, "kepsound: unknown or malformed switch:%s\n", line.data());
    return 2;
  }
  CSFILE* cs = CSFileOpen(in.c_str(), quality, pad, loop, lead_ms, length_ms, rate, bits, channels, start, end, track,
                          raw_format, raw_offset, Status);
  if (!cs) return 1;
  KEPFILE* f = KEPFileCreate(65536, PartName(out).c_str());
  if (!f) {
    std::fprintf(stderr, "kepsound: cannot create %s\n", PartName(out).c_str());
    CSFileClose(cs);
    return 1;
  }
  // The header is written twice. First it goes out with largest_packet and total_pcm still 0, to
  // reserve the first 32 bytes; after the last packet it is written again with the final values.
  kepsound::PakHeader h;
  h.kind = cs->packet_kind;
  h.rate = cs->sound->rate;
  h.bits = cs->sound->bits;
  h.channels = cs->sound->channels;
  uint8_t head[kepsound::kPakHeaderSize];
  WritePakHeader(head, h);
  KEPFilePutNB(f, head, sizeof head);
  // Set only after the header is in the file, so the packets follow it.
  CSFileSetOutput(cs, f);

  const uint32_t frame = cs->sound->sample_bytes;
  // The packet size is cut to whole sample frames, e.g. 16384 with 6-byte frames gives 16380; a
  // size below one frame becomes one frame.
  packet -= packet % frame;
  if (packet == 0) packet = frame;
  uint64_t packets = 0;
  for (;;) {
    uint64_t want = packet;
    // A request never asks for more than the lead and length still to come, so the last packet may
    // be short.
    const uint64_t left = cs->lead_left + cs->length_left;
    if (want > left) want = left;
    const uint32_t n = CSFilePut(cs, uint32_t(want));
    // Zero bytes put means the sound is done.
    if (n == 0) break;
    ++packets;
    // The largest decoded PCM of any packet goes into the header, where ReadPakHeader and
    // DecodePak use it as the limit for every packet.
    if (cs->last_decoded > h.largest_packet) h.largest_packet = cs->last_decoded;
    // A write error stops encoding at once; it is reported below and the part file is removed.
    if (f->write_error) break;
  }
  if (!f->write_error && CSFilePut(cs, 0)) {  // what a looping transform stream still holds
    ++packets;
    if (cs->last_decoded > h.largest_packet) h.largest_packet = cs->last_decoded;
  }
  if (g_progress_shown) std::fputc('\n', stderr);
  // total_pcm lets the decoder trim whatever the packets hold beyond the sound.
  h.total_pcm = cs->decoded_total;
  WritePakHeader(head, h);
  // Back to offset 0 to overwrite the placeholder header.
  KEPFileSetPos(f, 0);
  KEPFilePutNB(f, head, sizeof head);
  // Captured before KEPFileClose, as f is not used after it.
  const bool failed = f->write_error != 0;
  KEPFileClose(f);
  if (failed) {
    std::fprintf(stderr, "kepsound: error writing %s (disk full?)\n", PartName(out).c_str());
    CSFileClose(cs);
    std::remove(PartName(out).c_str());
    return 1;
  }
  if (!Finish(out)) {
    CSFileClose(cs);
    return 1;
  }
  if (!g_quiet) {
    // E.g. 88200 decoded bytes at 22050 Hz with 4-byte frames are 1.000 s.
    const double seconds = double(cs->decoded_total) / (double(h.rate) * frame);
    // The percentage is packet bytes over decoded PCM bytes; with no PCM at all it prints 0.0
    // instead of dividing by zero.
    std::printf("%s: %s, %u Hz, %u-bit, %u channel(s); %llu packets, %.3f s of sound in %llu bytes (%.1f%%)\n",
                out.c_str(), KindName(h.kind), h.rate, h.bits, h.channels, (unsigned long long)packets, seconds,
                (unsigned long long)cs->packets_total,
                cs->decoded_total ? 100.0 * double(cs->packets_total) / double(cs->decoded_total) : 0.0);
  }
  CSFileClose(cs);
  return 0;
}

}  // namespace

// Long options are handled here and switch words are gathered for the library's reader. Every
// other word is a file name, and exactly two names are required.
int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string switches;
  bool decode = false, loop = false;
  uint64_t packet = kDefaultPacket, lead = 0, length = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Reads the number after the current word and steps past it; on failure it prints the limit,
    // and the caller returns the usage status.
    auto value = [&](uint64_t limit, uint64_t* out) {
      if (i + 1 >= argc || !ParseCount(argv[i + 1], limit, out)) {
        std::fprintf(stderr, "kepsound: %s needs a number (at most %llu)\n", a, (unsigned long long)limit);
        return false;
      }
      ++i;
      return true;
    };
    if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h") || !std::strcmp(a, "/?")) return Usage(stdout);
    if (!std::strcmp(a, "--decode")) {
      decode = true;
    } else if (!std::strcmp(a, "--loop")) {
      loop = true;
    } else if (!std::strcmp(a, "--quiet")) {
      g_quiet = true;
    } else if (!std::strcmp(a, "--packet")) {
      // A zero packet size is refused as well.
      if (!value(kepsound::kPakMaxPacketPcm, &packet) || packet == 0) return Usage(stderr);
    } else if (!std::strcmp(a, "--lead")) {
      // Limited to 0x7FFFFFFF so the uint32_t casts passed to Encode keep the value.
      if (!value(0x7FFFFFFF, &lead)) return Usage(stderr);
    } else if (!std::strcmp(a, "--length")) {
      if (!value(0x7FFFFFFF, &length)) return Usage(stderr);
    } else if (a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "kepsound: unknown option %s\n", a);
      return Usage(stderr);
    } else if (IsSwitch(a)) {
      // Both spellings reach the reader with a '/', e.g. "-L50" is appended as " /L50".
      switches += std::string(" /") + (a + 1);
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return Usage(stderr);
  if (decode) {
    // In decode mode any switch, --loop, --lead or --length is refused.
    if (!switches.empty() || loop || lead || length) {
      std::fprintf(stderr, "kepsound: --decode takes no other switches\n");
      return 2;
    }
    return Decode(files[0], files[1]);
  }
  return Encode(files[0], files[1], switches, uint32_t(packet), uint32_t(lead), uint32_t(length), loop);
}
