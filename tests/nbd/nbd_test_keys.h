// Key material that the test host and the tests both derive from a seed, and the stored form
// of sectors under it, computed without the drivers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korrin/protocol.h"
#include "stored_form.h"

namespace nbdtest {

struct KeyMaterial {
    int32_t algorithm;
    std::array<uint8_t, 64> key;
    std::array<uint8_t, 512> whitening;
    uint32_t keyLength;
};

inline void FillFromSeed(uint8_t* out, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(seed >> 24);
    }
}

inline KeyMaterial MaterialFromSeed(int32_t algorithm, uint32_t seed)
{
    KeyMaterial m{};
    m.algorithm = algorithm;
    m.keyLength = 16;
    FillFromSeed(m.key.data(), m.key.size(), seed);
    FillFromSeed(m.whitening.data(), m.whitening.size(), seed ^ 0x5A5A5A5Au);
    return m;
}

// The stored form of whole sectors under the material (create-key clears the byte at KeyLength).
inline std::vector<uint8_t> StoredForm(const KeyMaterial& m, const std::vector<uint8_t>& plain)
{
    auto k = m.key;
    if (m.keyLength < 64)
        k[m.keyLength] = 0;
    return StoredSectors(m.algorithm, k, m.whitening, plain);
}

}  // namespace nbdtest
