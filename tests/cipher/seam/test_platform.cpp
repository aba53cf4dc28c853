/*
 * Implements cipher::SessionAlloc and SessionFree on malloc and free and books each block in one
 * shared State, which the query functions read. A block enters live with its size; on release its
 * bytes are copied to released, then it leaves live and is freed. Call Reset before
 * FailAllocation, because Reset also cancels a planned failure. Nothing is locked, so one thread
 * at a time may use it.
 */
#include "test_platform.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "cipher/platform.h"

namespace test_platform {
namespace {

struct State {
    std::map<const void*, uint32_t> live;
    std::vector<ReleasedBlock> released;
    size_t allocations = 0;
    int failIn = 0;
};

State& state()
{
    static State s;
    return s;
}

}  // namespace

void Reset()
{
    // The live blocks stay booked, because SessionFree aborts on an address it does not find
    // there.
    state().released.clear();
    state().allocations = 0;
    state().failIn = 0;
}

void FailAllocation(int n) { state().failIn = n; }
const std::vector<ReleasedBlock>& Released() { return state().released; }
size_t LiveBlocks() { return state().live.size(); }
size_t Allocations() { return state().allocations; }

uint32_t LiveSize(const void* address)
{
    auto it = state().live.find(address);
    return it == state().live.end() ? 0 : it->second;
}

bool AllBytes(const std::vector<unsigned char>& bytes, unsigned char value)
{
    for (unsigned char b : bytes)
        if (b != value)
            return false;
    // An empty block gives false, so a check on wiped memory cannot pass without any bytes to look
    // at.
    return !bytes.empty();
}

}  // namespace test_platform

namespace cipher {

void* SessionAlloc(uint32_t size)
{
    auto& s = test_platform::state();
    ++s.allocations;
    // With failIn at 2 the first call lowers it to 1 and succeeds, and the second reaches 0 and
    // returns null. At 0 the countdown is off, so later calls succeed again.
    if (s.failIn > 0 && --s.failIn == 0)
        return nullptr;
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested. The booked size stays 0.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    std::memset(p, 0x5C, size);
    s.live[p] = size;
    return p;
}

void SessionFree(void* block)
{
    if (!block)
        return;
    auto& s = test_platform::state();
    auto it = s.live.find(block);
    if (it == s.live.end())
        std::abort();  // not from SessionAlloc, or released twice
    const auto* bytes = static_cast<const unsigned char*>(block);
    s.released.push_back({block, std::vector<unsigned char>(bytes, bytes + it->second)});
    s.live.erase(it);
    std::free(block);
}

}  // namespace cipher
