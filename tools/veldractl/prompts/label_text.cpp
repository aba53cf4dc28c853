/*
 * Checks labels and makes them fit to print. ValidLabel refuses a label that is too long, is not
 * UTF-8 or holds a control character, while ShownLabel accepts any bytes and escapes the bad ones.
 * Both walk the string with Utf8At, so they agree on what a character is.
 */
#include "prompts/label_text.h"

#include <cstdint>
#include <cstdio>

#include "image_format/image_header.h"

namespace veldractl {
namespace {

// The length of the UTF-8 sequence at text[i] (its code point in *cp), or 0 when it is not one
// (bad lead or continuation bytes, overlong forms, surrogates, beyond U+10FFFF).
size_t Utf8At(const std::string& text, size_t i, uint32_t* cp)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > text.size())
        return 0;
    // The mask drops the length bits. In hex, C3 A9 has n = 2, so C3 & 1F = 3, and 3 << 6 | 29
    // gives E9.
    uint32_t v = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (d & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

bool Control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool ValidLabel(const std::string& label, std::string* why)
{
    // The limit counts bytes, not characters.
    if (label.size() > kLabelSize) {
        *why = HeaderStatusText(HeaderStatus::LabelTooLong);
        return false;
    }
    for (size_t i = 0; i < label.size();) {
        uint32_t cp = 0;
        size_t n = Utf8At(label, i, &cp);
        if (n == 0) {
            *why = "the label is not valid UTF-8";
            return false;
        }
        if (Control(cp)) {
            *why = "the label holds a control character (a newline, escape, ...)";
            return false;
        }
        i += n;
    }
    return true;
}

std::string ShownLabel(const std::string& label)
{
    std::string shown;
    for (size_t i = 0; i < label.size();) {
        uint32_t cp = 0;
        size_t n = Utf8At(label, i, &cp);
        // The backslash is escaped too, so a typed \x0a shows as \x5cx0a and cannot be taken for a
        // newline.
        if (n > 0 && !Control(cp) && cp != '\\') {
            shown.append(label, i, n);
            i += n;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(label[i]));
        shown += escaped;
        // Only one byte is consumed, so the control character C2 85 shows as \xc2\x85.
        ++i;
    }
    return shown;
}

}  // namespace veldractl
