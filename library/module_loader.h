// The library's module loader: a module name gives a new table of the module's exported
// session functions, while the self-tests have passed.
#pragma once

#include "cipher/module.h"

// Null when the self-tests did not pass, when the table cannot be allocated or when the name
// (compared without regard to case) selects no module; the thread's error value is kept.
extern "C" CryptoModule* LoadCryptoModule(const char* moduleName);
// Clears the five entries of the table (null does nothing) and returns it. The memory stays:
// it belongs to the caller, who must not use the table afterwards.
extern "C" CryptoModule* UnloadCryptoModule(CryptoModule* module);
