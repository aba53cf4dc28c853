// Waiting in a test for something another thread or process brings about: the condition is
// polled until it holds or a bound passes. The bound is generous on purpose: on a loaded
// machine (sanitizers, few cores, other suites at once) an event may come seconds late, and a
// test that waits for its event costs no time when the event comes early.
#pragma once

#include <chrono>
#include <thread>

constexpr std::chrono::milliseconds kGenerousWait{60000};

// True once done() holds; false when it still does not after limit. done() is asked again every
// `every`: longer for a condition that is costly to ask (one that runs a program).
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds limit = kGenerousWait,
               std::chrono::milliseconds every = std::chrono::milliseconds(5))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}
