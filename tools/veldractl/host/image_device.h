// An image held by a block device (a partition, a loop device): the header goes over its first
// 512 bytes and the volume takes the rest, so its size is the device's.
#pragma once

#include <cstdint>
#include <string>

#include "image_format/image_header.h"

namespace veldractl {

// True when path names a block device (followed, as the device nodes under /dev/disk/ are links).
bool IsBlockDevice(const std::string& path);

// The volume bytes of an image on the device at path: its size less the header, in whole
// sectors; -1 with error when the device cannot be opened or is too small.
int64_t DeviceVolumeBytes(const std::string& path, std::string* error);

// The device opened for writing, exclusively (a device that is mounted or held by the system
// is refused); -1 with error otherwise.
int OpenDeviceExclusively(const std::string& path, std::string* error);

// Writes header over the start of the device, opened exclusively (a device that is mounted or
// held by the system is refused), and makes it durable.
bool WriteHeaderToDevice(const std::string& path, const uint8_t header[kHeaderSize], std::string* error);

}  // namespace veldractl
