/*
 * Turns a path given by the user into an absolute host path, and that into the UTF-16 name used by
 * the disk driver. AbsoluteImagePath resolves the directory through the file system, so its result
 * depends on the working directory and on links; ExecutiveImagePath works on the text alone and
 * expects such an absolute path. Both write their result only on success and otherwise set error.
 */
#include "image/image_path.h"

#include <climits>
#include <cstdlib>

#include "veldra_disk/protocol.h"

namespace veldractl {
namespace {

// The lead byte gives the number of continuation bytes and the top bits of the code point. On
// failure out may hold the part converted so far.
bool Utf8ToUtf16(const std::string& in, std::u16string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // i + extra is the index of the last byte of the sequence, so one cut off by the end of
        // the string is refused before it is read.
        if (i + extra >= in.size())
            return false;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(in[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        i += extra + 1;
        // Values that don't fit one unit become a surrogate pair: 0x1F600 leaves 0xF600, giving
        // 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}

}  // namespace

bool AbsoluteImagePath(const std::string& path, std::string* absolute, std::string* error)
{
    if (path.empty() || path.back() == '/') {
        *error = "'" + path + "' does not name a file";
        return false;
    }
    size_t slash = path.rfind('/');
    // "a.img" gives ".", "/a.img" gives "/" and "/tmp/a.img" gives "/tmp".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") {
        *error = "'" + path + "' does not name a file";
        return false;
    }
    char resolved[PATH_MAX];
    // Only the directory is resolved, since realpath would fail on an image that is yet to be
    // created.
    if (!realpath(dir.c_str(), resolved)) {
        *error = "directory '" + dir + "' does not exist";
        return false;
    }
    std::string base = resolved;
    *absolute = base == "/" ? "/" + name : base + "/" + name;
    return true;
}

bool ExecutiveImagePath(const std::string& absolute, std::u16string* dosPath, std::string* error)
{
    if (absolute.empty() || absolute[0] != '/') {
        *error = "image path '" + absolute + "' is not absolute";
        return false;
    }
    // Slashes become backslashes below, so a file named "a\b" would get the same name as b in the
    // folder a.
    if (absolute.find('\\') != std::string::npos) {
        *error = "image path '" + absolute + "' holds a backslash, which the disk driver cannot name";
        return false;
    }
    std::u16string wide;
    if (!Utf8ToUtf16(absolute, &wide)) {
        *error = "image path '" + absolute + "' is not valid UTF-8";
        return false;
    }
    std::u16string dos = u"Z:";
    for (char16_t c : wide)
        dos.push_back(c == u'/' ? u'\\' : c);
    // The length counts UTF-16 units including "Z:", so a character stored as a surrogate pair
    // takes two.
    if (dos.size() > veldra::kMaxImagePathLength) {
        *error = "image path '" + absolute + "' is " + std::to_string(dos.size()) +
                 " characters as the disk driver names it (Z: and the path); at most " +
                 std::to_string(veldra::kMaxImagePathLength) + " fit";
        return false;
    }
    *dosPath = dos;
    return true;
}

}  // namespace veldractl
