// Fuzzes the PNG reader (and writer, on what it loaded).
#include "fuzz/image_fuzz.h"

VELL_IMAGE_FUZZER(vell::kPngCodec, true)
