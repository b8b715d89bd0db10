// Processor capabilities and the time-stamp counter of the conversion routines.
#pragma once

#include <cstdint>

namespace vell {

enum VectorLevel { kVectorNone = 0, kVectorSse2 = 1, kVectorSsse3 = 2, kVectorAvx2 = 3 };

// Highest vector instruction set of the processor (tested once).
VectorLevel CpuVectorLevel();
// The level the conversion uses: the processor's, capped by YuvSetVectorLimit.
VectorLevel YuvVectorLevel();
// Caps the level the conversion uses (tests and benchmarks compare the sets); kVectorAvx2
// restores the processor's own. Refills the kits' vector routines.
void YuvSetVectorLimit(VectorLevel limit);

// Time-stamp counter read by the lead and duplication measurements. Null means that
// the processor has no usable counter: nothing is measured.
using TscFn = uint64_t (*)();
TscFn YuvTsc();
// Installs a counter (tests); YuvTscDefault() is the processor's.
void YuvSetTsc(TscFn fn);
TscFn YuvTscDefault();

}  // namespace vell
