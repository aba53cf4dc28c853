/*
 * Gives the verbs one way to report an error, where Fail prints the message and hands back the
 * exit code to return, and turns drive letters and sizes typed by the user into values, with 0 or
 * -1 marking malformed text.
 */
#include <cctype>
#include <cstdio>

#include "commands.h"

namespace veldractl {

int Fail(const std::string& message) { return Fail(1, message); }

int Fail(int exitCode, const std::string& message)
{
    std::fprintf(stderr, "veldractl: %s\n", message.c_str());
    return exitCode;
}

char ParseLetter(const std::string& text)
{
    if (text.size() < 1 || text.size() > 2 || (text.size() == 2 && text[1] != ':'))
        return 0;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return c >= 'A' && c <= 'Z' ? c : 0;
}

int64_t ParseSize(const std::string& text)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    size_t i = 0;
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Keeps value * 10 + 9 within int64_t, so the next digit cannot overflow whatever it is.
        if (value > (INT64_MAX - 9) / 10)
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    int shift = 0;
    if (i < text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[i]))) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        case 'T': shift = 40; break;
        default: return -1;
        }
        ++i;
        if (i < text.size() && (text[i] == 'i' || text[i] == 'I'))
            ++i;
        if (i < text.size() && (text[i] == 'b' || text[i] == 'B'))
            ++i;
    }
    // Rejects trailing text such as "16Mx" and sizes above about half of INT64_MAX, which keeps
    // the shift from overflowing. "2GiB" passes as 2 << 30 = 2147483648.
    if (i != text.size() || value > (INT64_MAX >> shift) / 2)
        return -1;
    return value << shift;
}

}  // namespace veldractl
