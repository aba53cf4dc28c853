// The cipher names of the tool and the crypto service's algorithm numbers they stand for.
#pragma once

#include <cstdint>
#include <string>

namespace veldractl {

// Fills algorithm and returns true for a known name (aes-xts, twofish-xts, aes, twofish,
// blowfish, 3des, rc4, xor, none).
bool CipherFromName(const char* name, int32_t* algorithm);
// The name of an algorithm number, or "unknown".
const char* CipherName(int32_t algorithm);
// rc4, xor and none keep nothing secret (see README); create asks for --insecure-cipher.
bool CipherIsInsecure(int32_t algorithm);
// Why, in a few words; empty for the others.
const char* InsecureCipherReason(int32_t algorithm);
// The one-line refusal of an insecure cipher chosen without --insecure-cipher (allowed); empty
// when the choice stands. Every verb that picks a cipher asks this.
std::string InsecureCipherRefusal(int32_t algorithm, bool allowed);
// "aes-xts|twofish-xts|aes|..." for messages.
const char* CipherChoices();

// The tweaked ciphers (XTS): every sector is transformed under its own number.
bool CipherIsTweaked(int32_t algorithm);
// The sealed ciphers (create --integrity): XTS with a tag per sector in a tag area.
bool CipherIsSealed(int32_t algorithm);
// The sealed form of aes-xts or twofish-xts; false for any other cipher.
bool SealedAlgorithmOf(int32_t algorithm, int32_t* sealed);
// The key length a create-key record states for a key of the cipher. The crypto service zeroes
// the record byte at this offset: 63 keeps that zero inside the key (its last byte) and the
// whitening block whole, as images made by the tool have always stored; the tweaked ciphers use
// all 64 key bytes and no whitening, so they state 65 and the zero lands on the unused
// whitening block (64, which would do as well, is what raw mounts state and how the host tells
// them apart).
uint32_t CipherKeyLength(int32_t algorithm);
// Where the volume of a new image of the cipher starts: 4096 for the tweaked ciphers, 512 for
// the others.
uint32_t NewImageDataOffset(int32_t algorithm);

}  // namespace veldractl
