// Drive letters as users type them and as the drivers name them.
#pragma once

#include <string>

namespace tools_common {

// 'A' to 'Z' for a letter of either case; 0 for anything else.
char UpcaseLetter(char c);

// "X", "x" or "X:" to 'X'; 0 otherwise.
char ParseLetter(const std::string& text);

// Letters a disk may take: A to Y (Z: is the executive's host root).
bool UsableLetter(char letter);

// The name a letter's disk device is opened by: \\.\X:
std::u16string DiskDeviceName(char letter);

}  // namespace tools_common
