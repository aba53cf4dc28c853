/*
 * Prints the verbs' one-line errors and warnings to standard error and turns size texts such as
 * 16M into byte counts, with -1 for text that cannot be used.
 */
#include <cctype>
#include <cstdio>

#include "verbs/commands.h"

namespace veldractl {

int Fail(const std::string& message) { return Fail(kExitFailure, message); }

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "veldractl: %s\n", message.c_str());
    return code;
}

void Warn(const std::string& message) { std::fprintf(stderr, "veldractl: warning: %s\n", message.c_str()); }

int64_t ParseSize(const std::string& text)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    size_t i = 0;
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Leaves room for one more digit of up to 9, so the multiplication and addition below
        // cannot overflow.
        if (value > (INT64_MAX - 9) / 10)
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    int shift = 0;
    if (i < text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[i]))) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        case 'T':
            shift = 40;
            break;
        default:
            return -1;
        }
        ++i;
        // The i and the b are each optional and change nothing: 64K, 64Ki, 64KB and 64KiB give
        // 65536.
        if (i < text.size() && (text[i] == 'i' || text[i] == 'I'))
            ++i;
        if (i < text.size() && (text[i] == 'b' || text[i] == 'B'))
            ++i;
    }
    // Rejects trailing characters and sizes the shift would overflow. Halving keeps results below
    // 2^62, so with T the largest number is 4194303.
    if (i != text.size() || value > (INT64_MAX >> shift) / 2)
        return -1;
    return value << shift;
}

int64_t ParseVolumeSize(const std::string& text, std::string* error)
{
    int64_t bytes = ParseSize(text);
    // A malformed text arrives as -1 and fails the first test, so it gets the same message.
    if (bytes < 512 || bytes % 512 != 0) {
        *error = "--size must be a positive multiple of 512 bytes (suffixes K, M, G, T), not '" + text + "'";
        return -1;
    }
    return bytes;
}

}  // namespace veldractl
