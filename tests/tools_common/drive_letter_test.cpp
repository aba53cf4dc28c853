// Drive letters as users type them: one letter of either case, optionally followed by a colon.
#include <gtest/gtest.h>

#include <string>

#include "drive_letter.h"

namespace {

TEST(DriveLetter, ParsesOneLetterOfEitherCaseWithOrWithoutColon)
{
    struct Case {
        const char* text;
        char letter;
    };
    // The characters @ [ ` { sit directly before and after A-Z and a-z in ASCII, so a range check
    // off by one fails here. \xE9 is negative where char is signed.
    const Case cases[] = {
        {"E", 'E'},  {"e", 'E'}, {"E:", 'E'}, {"z:", 'Z'}, {"a", 'A'}, {"", 0},  {":", 0}, {"EE", 0},
        {"E:\\", 0}, {"E;", 0},  {"1", 0},    {"@", 0},    {"[", 0},   {"`", 0}, {"{", 0}, {"\xE9", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tools_common::ParseLetter(c.text), c.letter) << '"' << c.text << '"';
}

TEST(DriveLetter, UpcasesExactlyTheAsciiLetters)
{
    // Runs through all 256 byte values; those from 128 up must give 0, whichever sign char has.
    for (int c = 0; c < 256; ++c) {
        char expected = 0;
        if (c >= 'A' && c <= 'Z')
            expected = static_cast<char>(c);
        // Lower case lies 32 above upper case: 'e' is 101 and becomes 69, 'E'.
        if (c >= 'a' && c <= 'z')
            expected = static_cast<char>(c - 32);
        EXPECT_EQ(tools_common::UpcaseLetter(static_cast<char>(c)), expected) << c;
    }
}

}  // namespace
