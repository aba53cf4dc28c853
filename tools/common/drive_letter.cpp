/*
 * Checks and converts drive letters, with 0 standing for "not a letter": ParseLetter strips an
 * optional colon and leaves case and range to UpcaseLetter, so "e:" gives 'E'.
 */
#include "drive_letter.h"

namespace tools_common {

char UpcaseLetter(char c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<char>(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' ? c : 0;
}

char ParseLetter(const std::string& text)
{
    if (text.size() < 1 || text.size() > 2 || (text.size() == 2 && text[1] != ':'))
        return 0;
    return UpcaseLetter(text[0]);
}

bool UsableLetter(char letter) { return letter >= 'A' && letter <= 'Y'; }

std::u16string DiskDeviceName(char letter) { return std::u16string(u"\\\\.\\") + static_cast<char16_t>(letter) + u':'; }

}  // namespace tools_common
