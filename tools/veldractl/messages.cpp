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
    return std::string(1, letter) + ": is already in use; choose another letter (veldractl list shows them)";
}

std::string NotMountedText(char letter) { return std::string(1, letter) + ": is not mounted"; }

std::string NoSpaceText(const std::string& image)
{
    return "no space left on device for " + image + "; free some space or choose a smaller --size";
}

std::string ControlOpenText(NTSTATUS status)
{
    return status == STATUS_DEVICE_BUSY ? "the disk driver is busy with another tool; try again"
                                        : "cannot open the disk driver's control device: " + StatusText(status);
}

Fault ImageOpenFault(const std::string& image, bool readOnly, NTSTATUS status)
{
    std::string number = " (status " + StatusText(status) + ")";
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
