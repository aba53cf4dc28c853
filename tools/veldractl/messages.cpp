/*
 * Turns the causes of a failure into the one-line texts a user reads. The functions keep no state
 * and can be called in any order; the simpler ones put a path, letter or status into a fixed
 * wording. DiskInUseText builds on HoldersText and adds advice that fits who has the disk open.
 * ImageOpenFault goes further and opens the image file itself to find the cause, which also
 * decides the exit code.
 */
#include "messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "device_calls.h"

namespace veldractl {

std::string NoHostText(const std::string& socketPath)
{
    return "no host runs at " + socketPath + " (veldractl mount starts one; or run veldra-host --socket " + socketPath +
           ")";
}

std::string HostRefusesText(const std::string& socketPath)
{
    return "the host at " + socketPath + " refuses this user (uid " + std::to_string(getuid()) +
           "); run as the host's user or root";
}

std::string BadLetterText(const std::string& given)
{
    return "'" + given + "' is not a drive letter; use one of A to Y";
}

std::string WrongPassphraseText(const std::string& image)
{
    return "wrong passphrase for " + image + " (or its header is damaged)";
}

std::string LetterInUseText(char letter)
{
    // The letter is made a string first, because adding a char to a literal would be pointer
    // arithmetic, not joined text.
    return std::string(1, letter) + ": is already in use; choose another letter (veldractl list shows them)";
}

std::string NotMountedText(char letter) { return std::string(1, letter) + ": is not mounted"; }

namespace {

// Only 1 takes the singular, so a count of 0 reads "0 open handles".
std::string Counted(uint32_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The count of other handles stops at 0 because the unsigned subtraction would wrap: 1 open and 2
// tagged handles would give 4294967295. With opens 3, nbdClients 1 and nbdHandles 2 the text is "1
// NBD connection and 1 other open handle".
std::string HoldersText(uint32_t opens, uint32_t nbdClients, uint32_t nbdHandles)
{
    // A client may have tagged a handle it has not opened yet, or closed one it tagged.
    uint32_t others = opens > nbdHandles ? opens - nbdHandles : 0;
    if (nbdClients == 0)
        return Counted(opens, "open handle", "open handles");
    std::string text = Counted(nbdClients, "NBD connection", "NBD connections");
    if (others)
        text += " and " + Counted(others, "other open handle", "other open handles");
    return text;
}

std::string DiskInUseText(char letter, uint32_t opens, uint32_t nbdClients, uint32_t nbdHandles)
{
    std::string who = HoldersText(opens, nbdClients, nbdHandles);
    bool onlyNbd = nbdClients && opens <= nbdHandles;
    // Decides between "it" and "them". A mix of NBD connections and other handles has at least two
    // holders, so 2 stands for any plural. One open handle tagged by one client gives "disconnect
    // it"; 3 opens with one client and 2 NBD handles give "close them".
    uint32_t holders = onlyNbd ? nbdClients : nbdClients ? 2 : opens;
    std::string fix = std::string(onlyNbd ? "disconnect " : "close ") + (holders == 1 ? "it" : "them");
    return std::string(1, letter) + ": is in use by " + who + "; " + fix + " or use --force";
}

std::string NoSpaceText(const std::string& image)
{
    return "no space left on device for " + image + "; free some space or choose a smaller --size";
}

std::string DriverSilentText(NTSTATUS status) { return "the disk driver does not answer: " + StatusText(status); }

std::string NoSecretMemoryText() { return "cannot allocate locked memory for the image's secrets"; }

std::string ControlOpenText(NTSTATUS status)
{
    return status == STATUS_DEVICE_BUSY ? "the disk driver is busy with another tool; try again"
                                        : "cannot open the disk driver's control device: " + StatusText(status);
}

Fault ImageOpenFault(const std::string& image, bool readOnly, NTSTATUS status)
{
    std::string number = " (status " + StatusText(status) + ")";
    // A trial open, made for its errno and closed at once. O_NOFOLLOW makes a symbolic link at the
    // end of the path fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking the tool. It runs
    // with this process's rights, so it can succeed where the host failed; error is then 0 and the
    // general text at the end is returned.
    int fd = open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    switch (error) {
    case EROFS:
        return {kExitAccessDenied, image +
                                       " is on a read-only file system; use mount --read-only or copy it to a "
                                       "writable place" +
                                       number};
    case EPERM:
        return {kExitAccessDenied, image + " is immutable or append-only; clear that with chattr -i -a" + number};
    case EACCES:
        return {kExitAccessDenied, "you may not " + std::string(readOnly ? "read " : "read and write ") + image +
                                       "; check its owner and mode" + number};
    case ENOENT:
        return {kExitNotFound, image + " does not exist" + number};
    case ELOOP:
        return {kExitFailure, image + " is a symbolic link; give the path it points to" + number};
    default:
        break;
    }
    return {kExitFailure, "the host could not open " + image + number};
}

}  // namespace veldractl
