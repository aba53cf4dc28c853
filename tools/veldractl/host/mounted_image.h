// A header change of a mounted image, made through the host that serves it: the host holds the
// image lock, so the tool reads the header through the host, opens a slot with the user's
// secret itself and builds the new header (the master secret never leaves the tool), and the
// host writes it through the header journal when the header is still the one it was built
// from. Only the host's own user (or root) may ask.
#pragma once

#include <cstdint>
#include <string>

#include "image_format/image_header.h"
#include "kernel/user_client.h"
#include "verbs/commands.h"

namespace veldractl {

struct MountedImage {
    MountedImage() = default;
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;
    ~MountedImage();

    char letter = 0;  // 0: not reached through a host
    UserClient client{};
    bool connected = false;
    bool allowUserFolders = false;
};

// When the host at the socket serves image (an absolute path), connects to it and reads the
// header and the disk's bytes (header and volume) through it: kExitOk. kExitInUse with error
// unchanged when no host at the socket serves it; another exit code with error set when the host
// refused.
int ReadMountedHeader(const Globals& g, const std::string& image, MountedImage* mounted, uint8_t header[kHeaderSize],
                      int64_t* diskBytes, std::string* error);

// Has the host replace the header with newHeader when it still is expected; exit code, error set
// on failure.
int ReplaceMountedHeader(MountedImage& mounted, const uint8_t expected[kHeaderSize],
                         const uint8_t newHeader[kHeaderSize], std::string* error);

// Has the host grow the image to diskBytes of header and volume, then the disk to that size;
// exit code, error set on failure.
int GrowMountedImage(MountedImage& mounted, const uint8_t expected[kHeaderSize], int64_t diskBytes, std::string* error);

}  // namespace veldractl
