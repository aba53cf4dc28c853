/*
 * Builds the one-line texts a user reads when something fails and, for faults of an image file or
 * its header, pairs them with an exit code. Most functions only join their arguments into a
 * sentence, while HeaderFault and FileOpenFault choose both words and code by the cause.
 * ImageOpenFault relies on ImageFileFault, which tries the open itself and passes the errno on to
 * FileOpenFault. Nothing is printed or remembered here, and a Fault left at its defaults means
 * success.
 */
#include "prompts/messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/device_calls.h"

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

std::string HostEndedText() { return "the host ended while serving this request"; }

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
    // The letter must become a string first: adding a char to a literal would move the pointer
    // instead of joining text.
    return std::string(1, letter) + ": is already in use; choose another letter (veldractl list shows them)";
}

std::string NotMountedText(char letter) { return std::string(1, letter) + ": is not mounted"; }

std::string ImageMountedText(const std::string& image, char letter)
{
    if (!letter)
        return image + " is in use: another host has it mounted (unmount it there first)";
    return image + " is in use as " + std::string(1, letter) + ": (unmount it first)";
}

std::string ImageLockedText(const std::string& image)
{
    return image + " is in use: another host has it mounted, or another veldractl is changing it (unmount it there "
                   "first, or wait)";
}

namespace {

std::string Counted(uint32_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string HoldersText(uint32_t opens, uint32_t nbdClients, uint32_t nbdHandles)
{
    // A client may have tagged a handle it has not opened yet, or closed one it tagged.
    uint32_t others = opens > nbdHandles ? opens - nbdHandles : 0;
    // Without NBD clients nbdHandles plays no part in the wording, and opens of 0 reads "0 open
    // handles".
    if (nbdClients == 0)
        return Counted(opens, "open handle", "open handles");
    // With opens 3, nbdClients 1 and nbdHandles 2, others is 1 and the text is "1 NBD connection
    // and 1 other open handle".
    std::string text = Counted(nbdClients, "NBD connection", "NBD connections");
    if (others)
        text += " and " + Counted(others, "other open handle", "other open handles");
    return text;
}

std::string DiskInUseText(char letter, uint32_t opens, uint32_t nbdClients, uint32_t nbdHandles)
{
    std::string who = HoldersText(opens, nbdClients, nbdHandles);
    // True when the tagged handles account for every open one, so that disconnecting the clients
    // is enough; the test matches the one for others in HoldersText.
    bool onlyNbd = nbdClients && opens <= nbdHandles;
    // Only one or more than one matters here, to choose "it" or "them". The 2 stands for a client
    // plus at least one other handle; opens 1, nbdClients 1 and nbdHandles 1 give "disconnect it"
    // instead.
    uint32_t holders = onlyNbd ? nbdClients : nbdClients ? 2 : opens;
    std::string fix = std::string(onlyNbd ? "disconnect " : "close ") + (holders == 1 ? "it" : "them");
    return std::string(1, letter) + ": is in use by " + who + "; " + fix + " or use --force";
}

std::string NoSpaceText(const std::string& image)
{
    return "no space left on device for " + image + "; free some space or choose a smaller --size";
}

std::string DriverSilentText(NTSTATUS status) { return "the disk driver does not answer: " + StatusWords(status); }

std::string NoSecretMemoryText() { return "cannot allocate locked memory for the image's secrets"; }

std::string ControlOpenText(NTSTATUS status)
{
    return status == STATUS_DEVICE_BUSY ? "the disk driver is busy with another tool; try again"
                                        : "cannot open the disk driver's control device: " + StatusWords(status);
}

Fault HeaderFault(HeaderStatus status, const std::string& image)
{
    switch (status) {
    case HeaderStatus::Ok:
        // An empty Fault tests false, so a caller can pass any status and check the result.
        return {};
    case HeaderStatus::WrongPassphrase:
        return {kExitBadSecret, WrongPassphraseText(image)};
    case HeaderStatus::KdfAboveCap:
        // Shares its exit code with a wrong passphrase, but the text names the real cause, so only
        // the wording tells the two apart.
        return {kExitBadSecret, image + ": " + HeaderStatusText(status)};
    case HeaderStatus::NotAnImageHeader:
        return {kExitFailure, image + " has no veldractl header"};
    case HeaderStatus::NoFreeSlot:
        return {kExitInUse, image + ": " + HeaderStatusText(status)};
    case HeaderStatus::NoSuchSlot:
        return {kExitNotFound, image + ": " + HeaderStatusText(status)};
    default:
        return {kExitFailure, image + ": " + HeaderStatusText(status)};
    }
}

Fault ImageFileFault(const std::string& image, bool write)
{
    // O_NOFOLLOW makes a symbolic link at the end of the path fail with ELOOP, which FileOpenFault
    // explains. O_NONBLOCK keeps the probe from hanging on a FIFO without a writer, and O_NOCTTY
    // keeps a terminal device from becoming the controlling terminal.
    int fd = open(image.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        close(fd);
        return {};
    }
    return FileOpenFault(image, errno, write);
}

// Takes the error as an argument rather than reading errno, so a caller can save the value and do
// other work before asking for the words.
Fault FileOpenFault(const std::string& image, int error, bool write)
{
    switch (error) {
    case EROFS:
        return {kExitAccessDenied, image + " is on a read-only file system; mount it with --read-only or copy it to a "
                                           "writable place"};
    case EPERM:
        return {kExitAccessDenied, image + " is immutable or append-only; clear that with chattr -i -a"};
    case EACCES:
        return {kExitAccessDenied, "you may not " + std::string(write ? "read and write " : "read ") + image +
                                       "; check its owner and mode"};
    case ENOENT:
    case ENOTDIR:
        return {kExitNotFound, image + " does not exist"};
    case ELOOP:
        return {kExitFailure, image + " is a symbolic link; give the path it points to"};
    default:
        return {ExitCodeOfErrno(error), "cannot open " + image + ": " + std::strerror(error)};
    }
}

Fault ImageOpenFault(const std::string& image, bool readOnly)
{
    // The probe runs after the host's attempt and with this process's rights, so it may succeed
    // where the host failed; the general text then stands in for a cause.
    Fault fault = ImageFileFault(image, !readOnly);
    return fault ? fault : Fault{kExitFailure, "the host could not open " + image};
}

}  // namespace veldractl
