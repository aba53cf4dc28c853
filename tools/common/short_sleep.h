// The short waits of the programs' polling loops.
#pragma once

#include <cstdint>

namespace tools_common {

// Sleeps ms milliseconds, the whole of them even when a signal interrupts the sleep.
void SleepMs(uint32_t ms);

}  // namespace tools_common
