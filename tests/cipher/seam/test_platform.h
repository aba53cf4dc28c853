// A cipher seam for tests: heap memory filled with garbage (like the library's uncleared heap),
// a snapshot of every block at the moment it is released, and injected allocation failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_platform {

struct ReleasedBlock {
    const void* address;
    std::vector<unsigned char> bytes;  // contents just before release
};

// Forgets all records and cancels a planned failure.
void Reset();
// Makes the n-th SessionAlloc from now (1 = the next one) return null.
void FailAllocation(int n);
// Blocks released since the last Reset, in order.
const std::vector<ReleasedBlock>& Released();
// Blocks allocated and not yet released.
size_t LiveBlocks();
// SessionAlloc calls since the last Reset.
size_t Allocations();
// The size the live block at address was allocated with, 0 if it is not live.
uint32_t LiveSize(const void* address);

// True when every byte of the block equals value.
bool AllBytes(const std::vector<unsigned char>& bytes, unsigned char value);

}  // namespace test_platform
