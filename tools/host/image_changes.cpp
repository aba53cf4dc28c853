/*
 * Reads or replaces the header of a mounted disk's image, or grows the image, while the disk stays
 * in use. Each operation takes one shared lock, opens the letter's image through Held and carries
 * a result code from step to step, so that the first failure skips the steps after it. The two
 * that write first compare the image's present header with the one the client expects, so a
 * request based on an outdated header changes nothing. The outcome goes back as a result code and
 * a message, which stays empty on success.
 */
#include "image_changes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host_log.h"
#include "image_format/header_change.h"
#include "image_format/header_copy.h"
#include "image_format/held_image.h"
#include "key_bindings.h"

namespace veldrahost {
namespace {

using namespace tools_common;

// Read, compared and written whole: no change starts while another is under way.
std::mutex g_changes;

// Taking the array by reference keeps its size known to sizeof; a longer text is cut and still
// terminated. The text goes through "%s" because it may hold a path with percent signs.
void Say(char (&message)[kHostMessageBytes], const std::string& text)
{
    std::snprintf(message, sizeof message, "%s", text.c_str());
}

std::string LetterText(uint32_t letter) { return std::string(1, static_cast<char>(letter)) + ":"; }

// The letter's image, held through the host's own locked descriptor, and its header read (an
// interrupted header change finished first).
struct Held {
    veldractl::HeldImage image;
    uint8_t header[veldractl::kHeaderSize];
    int64_t diskBytes = 0;

    // The letter is checked against A to Z while it is still 32 bits wide, before the cast to char
    // could turn a larger value into a valid letter. header and diskBytes may be used only after
    // kChangeDone, since they are read in the last step.
    HostChangeResult Open(uint32_t letter, bool allowUserFolders, std::string* error)
    {
        int fd = -1;
        std::string path;
        HeldDiskImage held = letter >= 'A' && letter <= 'Z' ? HeldImageOfDisk(static_cast<char>(letter), &fd, &path)
                                                            : HeldDiskImage::NoDisk;
        if (held == HeldDiskImage::ReadOnly) {
            *error = path + " is in use as " + LetterText(letter) +
                     " read-only, and a read-only disk's image is not written (unmount it first)";
            return kChangeInUse;
        }
        if (held != HeldDiskImage::Held) {
            *error = "no disk at " + LetterText(letter) + " whose image this host holds for writing";
            return kChangeNoDisk;
        }
        if (!image.Adopt(path, fd, allowUserFolders, error))
            return kChangeFailed;
        if (!veldractl::ReadImageHeader(image, header, &diskBytes, error))
            return kChangeFailed;
        return kChangeDone;
    }

    // Needs a successful Open first, and expected must point to a full header, as every byte is
    // compared.
    HostChangeResult Expect(const uint8_t* expected, std::string* error) const
    {
        if (std::memcmp(header, expected, sizeof header) == 0)
            return kChangeDone;
        *error = "the header of " + image.path() +
                 " changed after it was read (another change came first); nothing was written: run the verb again";
        return kChangeHeaderChanged;
    }
};

}  // namespace

void ReadMountedHeader(uint32_t letter, HostHeader* answer)
{
    std::lock_guard<std::mutex> guard(g_changes);
    Held held;
    std::string error;
    // Reading passes true for allowUserFolders; the two operations that write take it from the
    // client's flags instead.
    answer->result = held.Open(letter, true, &error);
    if (answer->result == kChangeDone) {
        // Copied on success alone: after a failure the answer's header and size stay as the caller
        // made them, and the result tells that they mean nothing.
        std::memcpy(answer->header, held.header, sizeof answer->header);
        answer->diskBytes = held.diskBytes;
    }
    Say(answer->message, error);
}

void ReplaceMountedHeader(const HostHeaderChange& change, HostAnswer* answer)
{
    std::lock_guard<std::mutex> guard(g_changes);
    Held held;
    std::string error;
    HostChangeResult result = held.Open(change.letter, change.flags & kHostChangeAllowUserFolders, &error);
    if (result == kChangeDone)
        result = held.Expect(change.expected, &error);
    // The expected header is handed on as well as the replacement, although Expect has just
    // compared it.
    if (result == kChangeDone && !veldractl::ReplaceHeader(held.image, change.expected, change.replacement, &error))
        result = kChangeFailed;
    if (result == kChangeDone)
        LogF("veldra-host: replaced the header of %s (%s)", LetterText(change.letter).c_str(),
             held.image.path().c_str());
    answer->result = result;
    Say(answer->message, error);
}

void GrowMountedImage(const HostGrowth& growth, HostAnswer* answer)
{
    std::lock_guard<std::mutex> guard(g_changes);
    Held held;
    std::string error;
    HostChangeResult result = held.Open(growth.letter, growth.flags & kHostChangeAllowUserFolders, &error);
    if (result == kChangeDone)
        result = held.Expect(growth.expected, &error);
    // For example, 1,000,000 bytes leave a remainder of 64 and are refused, while 1,048,576 is
    // 2048 whole sectors and passes.
    if (result == kChangeDone && growth.diskBytes % kHostHeaderBytes) {
        error = "a disk's size is whole sectors of 512 bytes, not " + std::to_string(growth.diskBytes);
        result = kChangeRefused;
    }
    if (result == kChangeDone && growth.diskBytes < held.diskBytes) {
        error = "a mounted image only grows: " + held.image.path() + " holds " + std::to_string(held.diskBytes) +
                " bytes of header and volume, more than " + std::to_string(growth.diskBytes);
        result = kChangeRefused;
    }
    // A size equal to the present one passes both checks above and skips this block: the client
    // gets kChangeDone, with nothing written or logged.
    if (result == kChangeDone && growth.diskBytes > held.diskBytes) {
        const int fd = held.image.fd();
        // Checked right before the first write, so that a failure here leaves the image as it was.
        if (!held.image.StillInPlace(&error)) {
            result = kChangeFailed;
        } else if (!veldractl::ResizeDisk(fd, held.header, held.diskBytes, growth.diskBytes) || fsync(fd) != 0) {
            // Saved at once, because building the message and resizing back can both overwrite
            // errno. A full disk, an exceeded quota and a file size limit are told apart from
            // other failures as kChangeNoSpace.
            const int saved = errno;
            result = saved == ENOSPC || saved == EDQUOT || saved == EFBIG ? kChangeNoSpace : kChangeFailed;
            error = "cannot grow " + held.image.path() + ": " + std::strerror(saved);
            // The volume's old end is put back, so that the disk and its image agree.
            veldractl::ResizeDisk(fd, held.header, growth.diskBytes, held.diskBytes);
        } else {
            LogF("veldra-host: grew the image of %s (%s) to %lld bytes of header and volume",
                 LetterText(growth.letter).c_str(), held.image.path().c_str(),
                 static_cast<long long>(growth.diskBytes));
        }
    }
    answer->result = result;
    Say(answer->message, error);
}

}  // namespace veldrahost
