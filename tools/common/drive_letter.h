// Drive letters as users type them and as the drivers name them.
#pragma once

#include <string>

namespace vtools {

// 'A' to 'Z' for a letter of either case; 0 for anything else.
char UpcaseLetter(char c);

// "X", "x" or "X:" to 'X'; 0 otherwise.
char ParseLetter(const std::string& text);

// The name a letter's disk device is opened by: \\.\X:
std::u16string DiskDeviceName(char letter);

}  // namespace vtools
