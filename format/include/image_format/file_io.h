// Whole reads and writes at an offset, and making a file's directory entry durable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace veldractl {

// false on an error or an early end of file; EINTR is retried.
bool ReadFully(int fd, uint8_t* data, size_t n, off_t offset);
bool WriteFully(int fd, const uint8_t* data, size_t n, off_t offset);
// The size of a regular file or a block device; -1 when it cannot be told.
int64_t FileBytes(int fd);
// fsync of the directory that holds path; false when it cannot be opened or synced.
bool SyncDirectoryOf(const std::string& path);

}  // namespace veldractl
