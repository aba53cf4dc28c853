// Image labels as text: what may be written into a header, and how a label read from one
// (which anyone who can write the file may have planted) is shown.
#pragma once

#include <string>

namespace veldractl {

// True when label is at most 48 bytes of UTF-8 without control characters (C0, DEL, C1);
// otherwise why says what is wrong.
bool ValidLabel(const std::string& label, std::string* why);

// label with every byte that is not part of valid UTF-8, every control character and every
// backslash written as \xNN: safe to print and to put in JSON.
std::string ShownLabel(const std::string& label);

}  // namespace veldractl
