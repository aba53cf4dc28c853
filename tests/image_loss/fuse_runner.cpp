/*
 * Runs a FUSE file system whose files live in a host directory, from reading the arguments to
 * taking the mount down. Opening a file stores the host descriptor in fh, and the later attribute
 * and release calls work on that descriptor; the control file carries kControlHandle there
 * instead, so a handler must test for that value before it uses fh as a descriptor. Run fills
 * g_backing before it mounts, because building a backing path simply prepends that string.
 */
#include "fuse_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testfs {
namespace {

std::string g_backing;

}  // namespace

const std::string& BackingDirectory() { return g_backing; }

void* NoCacheInit(fuse_conn_info* conn, fuse_config* cfg)
{
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Write-back would let the kernel answer a write and send it on later, so a write could
    // succeed before the handler had seen it.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    return nullptr;
}

void ControlAttr(struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
}

int BackingAttr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (IsControl(path)) {
        ControlAttr(st);
        return 0;
    }
    // An open handle is asked through its descriptor; without one the path is used, and lstat
    // describes a symbolic link itself, not its target.
    int rc =
        fi && fi->fh != kControlHandle ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(Backing(path).c_str(), st);
    return rc == 0 ? 0 : -errno;
}

int OpenBacking(const char* path, fuse_file_info* fi)
{
    fi->direct_io = 1;
    if (IsControl(path)) {
        fi->fh = kControlHandle;
        fi->nonseekable = 1;
        return 0;
    }
    int fd = ::open(Backing(path).c_str(), (fi->flags & ~O_DIRECT) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int PreadAll(int fd, char* buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        // A short transfer continues where it stopped: if 1000 of 4096 bytes arrive, the next call
        // asks for 3096 bytes at offset + 1000.
        ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int PwriteAll(int fd, const char* buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int ReleaseBacking(const char*, fuse_file_info* fi)
{
    if (fi->fh != kControlHandle)
        ::close(static_cast<int>(fi->fh));
    return 0;
}

int Run(int argc, char** argv, const char* name, fuse_operations ops)
{
    // Fills the gaps in this by-value copy of the table. A file system that brings its own init
    // replaces NoCacheInit entirely and must switch caching off itself.
    if (!ops.init)
        ops.init = NoCacheInit;
    if (!ops.release)
        ops.release = ReleaseBacking;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BACKING_DIR MOUNT_POINT READY_FD\n", argv[0]);
        return 2;
    }
    char* real = ::realpath(argv[1], nullptr);
    if (!real) {
        std::fprintf(stderr, "%s: %s: %s\n", name, argv[1], std::strerror(errno));
        return 2;
    }
    g_backing = real;
    std::free(real);
    int readyFd = std::atoi(argv[3]);

    char option[] = "-o";
    std::string fsname = std::string("fsname=") + name;
    char* args[] = {argv[0], option, fsname.data()};
    fuse_args fargs = FUSE_ARGS_INIT(3, args);
    fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    if (!fs) {
        fuse_opt_free_args(&fargs);
        return 1;
    }
    if (fuse_mount(fs, argv[2]) != 0) {
        std::fprintf(stderr, "%s: cannot mount on %s\n", name, argv[2]);
        fuse_destroy(fs);
        fuse_opt_free_args(&fargs);
        return 77;
    }
    fuse_session* session = fuse_get_session(fs);
    int rc = fuse_set_signal_handlers(session);
    if (rc == 0) {
        // Readiness is reported after the mount and the signal handlers are in place, so whoever
        // waits for the byte may use the mount or signal the process at once.
        char ready = 1;
        if (::write(readyFd, &ready, 1) != 1)
            std::fprintf(stderr, "%s: cannot report readiness: %s\n", name, std::strerror(errno));
        ::close(readyFd);
        rc = fuse_loop(fs);
        fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&fargs);
    return rc == 0 ? 0 : 1;
}

}  // namespace testfs
