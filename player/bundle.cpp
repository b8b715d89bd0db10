/*
 * Builds a self-playing program. WriteBundle copies the ELF image of a player program into a
 * temporary file beside the output, writes ":OFFSET" plus the switches into its stored command
 * line, appends the movie after the image, and renames the result into place, so a failure leaves
 * no partial output. RunBundleCommand parses the --bundle arguments and checks the switches with
 * the player's own parser. It then bundles the running program through /proc/self/exe. Fd closes
 * its descriptor on every early return.
 */
#include "player/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "decoder/handle.h"
#include "foundation/cmdline.h"
#include "foundation/program_file.h"
#include "player/settings.h"

namespace vell {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Loops until all of `size` is written, retrying on EINTR and continuing after a short write; a
// failed or zero-byte write returns false.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= size_t(n);
  }
  return true;
}

// Copies `size` bytes from the start of `in` (or all of it when size is UINT64_MAX).
bool Copy(int in, int out, uint64_t size) {
  std::vector<char> buf(1 << 16);
  uint64_t done = 0;
  while (done < size) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), size - done));
    // pread reads by offset, so the descriptor's file position is untouched and the copy starts at
    // byte 0 of `in`.
    ssize_t n = pread(in, buf.data(), want, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // At end of input, only the whole-file copy (UINT64_MAX) succeeds; a bounded copy that ends
    // early means the input is shorter than asked.
    if (n == 0) return size == UINT64_MAX;
    if (!WriteAll(out, buf.data(), size_t(n))) return false;
    done += uint64_t(n);
  }
  return true;
}

// The reason is appended only when errno is non-zero, which is why WriteBundle clears errno first.
std::string Reason(const std::string& what) { return what + (errno ? std::string(": ") + std::strerror(errno) : ""); }

}  // namespace

bool WriteBundle(const std::string& player_path, const std::string& movie_path, const std::string& output_path,
                 const std::string& switches, std::string* error) {
  errno = 0;
  Fd player, movie;
  player.fd = open(player_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (player.fd < 0) return *error = Reason("cannot open the player " + player_path), false;
  // Only the prefix up to the image end is copied, so data after it is dropped; the stored
  // command-line section must exist with exactly kStoredCommandLineSize bytes.
  const uint64_t image = ElfImageEndFd(player.fd);
  ElfSectionSpan span;
  if (image == 0 || !FindElfSectionFd(player.fd, kStoredCommandLineSection, &span) ||
      span.size != kStoredCommandLineSize)
    return *error = player_path + " is not a player program with a stored command line", false;

  // The movie must be a Vell file the player can open.
  DecoderHandle* h = DecoderOpenFile(movie_path.c_str(), OPEN_NO_FILL | OPEN_NO_THREAD);
  if (!h) return *error = movie_path + ": " + GetDecoderError(), false;
  // The decoder handle only proves the movie opens and is closed at once; the file is then
  // reopened as a plain descriptor for copying.
  DecoderClose(h);
  movie.fd = open(movie_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (movie.fd < 0) return *error = Reason("cannot open " + movie_path), false;

  // The offset is the image length because the movie is appended right after the image; an
  // 812000-byte image gives ":812000".
  std::string command = ":" + std::to_string(image);
  if (!switches.empty()) command += " " + switches;

  // mkstemp fills in the XXXXXX in place, so `temp` holds the created name for the later rename or
  // unlink; being beside the output keeps the rename within one filesystem.
  std::string temp = output_path + ".XXXXXX";
  Fd out;
  out.fd = mkstemp(temp.data());
  if (out.fd < 0) return *error = Reason("cannot create " + output_path), false;
  const std::string cannot_write = "cannot write " + output_path;
  std::string why;
  bool ok = false;
  // The steps run in order and stop at the first failure, keeping its reason. Seeking to the end
  // before the movie copy puts the movie at the offset the command line names, wherever the
  // command-line write left the position.
  if (!Copy(player.fd, out.fd, image)) why = Reason(cannot_write);
  else if (!WriteProgramCommandLine(out.fd, command, &why)) why = "stored command line: " + why;
  else if (lseek(out.fd, 0, SEEK_END) < 0 || !Copy(movie.fd, out.fd, UINT64_MAX) || fsync(out.fd) != 0)
    why = Reason(cannot_write);
  else if (fchmod(out.fd, 0755) != 0) why = Reason("cannot make " + output_path + " executable");
  else ok = true;
  // Taking the descriptor out of Fd lets this close report its own error, which fails the bundle
  // even after every step succeeded.
  int fd = out.fd;
  out.fd = -1;
  if (close(fd) != 0 && ok) ok = false, why = Reason(cannot_write);
  // rename replaces any existing output in one step, so it is either the old file or the complete
  // new one.
  if (ok && rename(temp.c_str(), output_path.c_str()) != 0) ok = false, why = Reason("cannot create " + output_path);
  if (!ok) {
    unlink(temp.c_str());
    *error = why.empty() ? "cannot write " + output_path : why;
  }
  return ok;
}

// "-o" takes the next word as the output, and the first word that is empty or does not start with
// '-' is the movie. Every other word follows a placeholder program name, so SplitCommandLine sees
// an ordinary argv.
int RunBundleCommand(int argc, const char* const* argv) {
  // argv[0] is "--bundle".
  std::string movie, output;
  std::vector<const char*> rest{"vellplay"};
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "-o" && i + 1 < argc) output = argv[++i];
    else if (movie.empty() && (word.empty() || word[0] != '-')) movie = word;
    else rest.push_back(argv[i]);
  }
  if (movie.empty() || output.empty()) {
    std::fprintf(stderr, "usage: vellplay --bundle MOVIE.vel -o PROGRAM [switches...]\n");
    return 1;
  }
  SplitArgs split = SplitCommandLine(int(rest.size()), rest.data(), "!#");
  // A file name or help request among the rest is refused, so only switches reach the stored
  // command line.
  if (!split.files.empty() || split.help) {
    std::fprintf(stderr, "vellplay --bundle: only switches may follow the program name (not %s)\n",
                 split.files.empty() ? "--help" : split.files[0].c_str());
    return 1;
  }
  // ParsePlayerSwitches gets a copy, so the switches that are stored stay as given.
  std::string check = split.switches;
  PlayerSettings settings;
  if (!ParsePlayerSwitches(&check, &settings)) {
    std::fprintf(stderr, "vellplay --bundle: unknown switch in \"%s\"\n", split.switches.c_str());
    return 1;
  }
  std::string error;
  if (!WriteBundle("/proc/self/exe", movie, output, split.switches, &error)) {
    std::fprintf(stderr, "vellplay --bundle: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: plays %s%s%s\n", output.c_str(), movie.c_str(), split.switches.empty() ? "" : " with ",
              split.switches.c_str());
  return 0;
}

}  // namespace vell
