// Replaces the library's monotonic clock in test programs.
#include "fake_clock.h"

#include "base_services.h"

namespace {
uint32_t currentTick = 1000;
}

void fake_clock::Set(uint32_t tick) { currentTick = tick; }

uint32_t maelis::TickCount() { return currentTick; }
