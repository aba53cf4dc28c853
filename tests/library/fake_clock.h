// The clock of test programs that link the library's objects: a tick count the test sets.
#pragma once

#include <cstdint>

namespace fake_clock {
void Set(uint32_t tick);
}
