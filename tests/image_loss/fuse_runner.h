// What the test file systems share: mounting one over a backing directory in the foreground and
// serving it until it is unmounted, the kernel told to cache nothing, and the control file at
// the root of the mount through which a test sends commands.
//
//   PROGRAM BACKING_DIR MOUNT_POINT READY_FD
//
// One byte goes to READY_FD once mounted. Exit code 77: the file system could not be mounted
// (no FUSE, no permission); 2: bad arguments.
#pragma once

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace testfs {

constexpr const char* kControlName = "/.loss";
constexpr uint64_t kControlHandle = ~uint64_t{0};

inline bool IsControl(const char* path) { return std::string(path) == kControlName; }

// The backing directory's real path, set by Run before the file system is mounted.
const std::string& BackingDirectory();
inline std::string Backing(const char* path) { return BackingDirectory() + path; }

// Every transfer reaches the program: no page cache, no write-back, no cached attributes.
void* NoCacheInit(fuse_conn_info* conn, fuse_config* cfg);
// The control file's attributes.
void ControlAttr(struct stat* st);
// The attributes of the control file or of the backing file.
int BackingAttr(const char* path, struct stat* st, fuse_file_info* fi);
// Opens the control file, or the backing file with the caller's flags (its descriptor in fh).
// The backing file goes through the host's page cache: O_DIRECT would tie the callers'
// alignment to the backing file system's.
int OpenBacking(const char* path, fuse_file_info* fi);
// Reads up to size bytes at offset, stopping only at the file's end: the count, or -errno.
int PreadAll(int fd, char* buffer, size_t size, off_t offset);
// Writes all size bytes at offset: size, or -errno.
int PwriteAll(int fd, const char* buffer, size_t size, off_t offset);
// Closes the backing file of an open file (fh holds its descriptor).
int ReleaseBacking(const char* path, fuse_file_info* fi);

// Mounts ops under the name and serves requests on one thread until unmounted; the exit code.
// Where ops leaves them out, the kernel is told to cache nothing and release closes the
// backing file.
int Run(int argc, char** argv, const char* name, fuse_operations ops);

}  // namespace testfs
