// The strength check of a new passphrase, by libpwquality (with the system's pwquality.conf).
#pragma once

#include <string>

namespace veldractl {

// True when the passphrase passes; otherwise false with libpwquality's reason in *reason.
bool PassphraseIsStrong(const char* passphrase, std::string* reason);

}  // namespace veldractl
