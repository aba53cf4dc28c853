// The random generator in the manner of ANSI X9.17: the tick count enciphered with key A,
// combined with the saved state and enciphered with key B to give the value, the state renewed
// with key C. Anyone who knows the three keys, the state and the tick count can compute every
// value: the generator is not meant for making keys.
#pragma once

#include <cstdint>

#include "des3/des3.h"

namespace maelis {

// The three fixed keys as 24-byte Triple DES keys.
struct RandomKeys {
    unsigned char a[24];  // enciphers the time value
    unsigned char b[24];  // gives the output
    unsigned char c[24];  // renews the state
};

// Length of the keys setting: keys A, B and C, 16 bytes each, in hexadecimal.
constexpr unsigned kRandomKeysHexDigits = 96;

// Builds the keys from three 16-byte keys: each stage uses bytes 0-7, 8-15, then 0-7 again.
void ExpandRandomKeys(const unsigned char* keys48, RandomKeys* keys);

// Reads 96 hexadecimal digits (surrounding white space allowed) into keys; false and keys
// untouched when the text is anything else.
bool ParseRandomKeys(const char* text, RandomKeys* keys);

// Sets the generator's keys from the setting: MAELIS_RND_KEYS holding the 96 digits, else the
// first line of the file named by MAELIS_RND_KEYS_FILE, else (also for a malformed setting)
// the built-in keys. Runs when the library loads. True when the setting was taken.
bool LoadRandomKeys();

// The keys in use.
const RandomKeys& CurrentRandomKeys();

// One value: state is the saved state (0 means unseeded: the time value is taken instead) and
// is renewed; the context ends with key C loaded for encryption.
uint64_t NextRandom(WvDes3Context* context, const RandomKeys& keys, uint64_t* state, uint32_t tick);

}  // namespace maelis

extern "C" {
uint64_t RNDInit(uint64_t seed);
uint64_t RND(WvDes3Context* context);
uint64_t Rnd(void);
}
