// The crypto service's module loader, its library state and the two modules that only it has.
#pragma once

#include <cstdint>

#include "cipher/module.h"
#include "cipher/module_names.h"
#include "cipher/tweaked_module.h"
#include "kernel/nt_types.h"

// 0 when the SHA-1 self-test passed (run at the first call), 1 when it failed; traces the
// state on every call. The module loader hands out no table unless it is 0.
int GetSecureLibraryState();

// A new table for the module name (compared without regard to case), from non-paged pool with
// tag "EFS2"; null for a name that selects no module or when memory is short.
CryptoModule* LoadCryptoModule(PCWSTR moduleName);
// The table for an algorithm number 0 to 7; null for any other number.
CryptoModule* LoadModuleByAlgorithm(int32_t algorithm);
// The tweaked module of algorithm kAesXts or kTwofishXts; null for any other number and when
// the self-tests have not passed.
const TweakedModule* TweakedModuleByAlgorithm(int32_t algorithm);
// Releases a table from either loader.
void FreeCryptoModule(CryptoModule* module);
// What the module of an algorithm number 0 to 7 allows beyond its operations (cipher/module_names.h);
// all false and null for any other number.
cipher::ModuleTraits ModuleTraitsByAlgorithm(int32_t algorithm);

namespace PassThrough {
void* InitSession(const unsigned char* key, uint32_t keyLength);
void Transform(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
               uint32_t* outputLength);
void EndSession(void* session);
}  // namespace PassThrough

namespace Xor {
// Null for a key length of 0: the transform repeats the key and needs at least one byte.
void* InitSession(const unsigned char* key, uint32_t keyLength);
void Transform(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
               uint32_t* outputLength);
void EndSession(void* session);
}  // namespace Xor
