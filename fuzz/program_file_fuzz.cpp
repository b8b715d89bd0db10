// Fuzzes the reading of stored command lines from program files: any bytes as a file must
// give an answer that lies inside the file, without reading outside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/program_file.h"
#include "fuzz/fuzz_util.h"

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
};

bool ReadBytes(void* ctx, uint64_t offset, void* dst, size_t size) {
  const Bytes* b = static_cast<const Bytes*>(ctx);
  if (offset > b->size || size > b->size - offset) return false;
  std::memcpy(dst, b->data + offset, size);
  return true;
}

}  // namespace

using vfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exact size, so overruns are seen
  Bytes b{copy.data(), copy.size()};
  vell::ElfSectionSpan span;
  if (vell::FindElfSection(ReadBytes, &b, size, vell::kStoredCommandLineSection, &span)) {
    Check(span.offset <= size && span.size <= size - span.offset, "section inside the file");
    size_t n = span.size < vell::kStoredCommandLineSize ? size_t(span.size) : vell::kStoredCommandLineSize;
    std::string text = vell::StoredCommandLineText(reinterpret_cast<const char*>(copy.data() + span.offset), n);
    Check(text.size() <= n, "text inside the section");
  }
  Check(vell::ElfImageEnd(ReadBytes, &b, size) <= size, "image end inside the file");
  return 0;
}
