// The 16 bytes that come before a sector's ciphertext in every tag's message.
#pragma once

#include <cstdint>

namespace cipher {

// le64(sector) || le64(counter).
void TagMessagePrefix(uint64_t sector, uint64_t counter, uint8_t prefix[16]);

}  // namespace cipher
