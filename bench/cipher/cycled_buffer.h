// The buffer the cipher benchmarks cycle their requests through: 256 KiB, larger than one
// request and smaller than the second-level cache, filled with a fixed pattern.
#pragma once

#include <cstddef>
#include <vector>

constexpr size_t kBufferBytes = 256 * 1024;

inline std::vector<unsigned char> Buffer(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 37 + 11);
    return v;
}
