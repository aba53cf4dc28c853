/*
 * Waits with nanosleep, which hands back the unslept time for another round.
 */
#include "short_sleep.h"

#include <time.h>

namespace tools_common {

void SleepMs(uint32_t ms)
{
    // 1500 ms becomes 1 s and 500000000 ns, keeping the nanoseconds below one second.
    struct timespec t {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (nanosleep(&t, &t) != 0) {
    }
}

}  // namespace tools_common
