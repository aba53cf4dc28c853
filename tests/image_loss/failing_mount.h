// The failing file system (failing_fs) mounted for one test: started in the foreground as a
// child process over a backing directory, told to lose its connection or refuse writes through
// its control file, and unmounted with fusermount3 (lazily when the plain unmount is refused)
// however the test ends. The child also gets SIGTERM, and unmounts, should this process die
// first.
#pragma once

#include <sys/types.h>

#include <string>

enum class MountOutcome {
    Mounted,
    Unavailable,  // FUSE cannot be used here: no program, no /dev/fuse, no permission
    Failed,       // the program misbehaved
};

class FailingMount {
public:
    FailingMount() = default;
    FailingMount(const FailingMount&) = delete;
    FailingMount& operator=(const FailingMount&) = delete;
    ~FailingMount() { Unmount(); }

    // Mounts program's file system over backing at a fresh directory. why tells what went wrong.
    MountOutcome Mount(const std::string& program, const std::string& backing, std::string* why);

    // The mount point; empty when nothing is mounted.
    const std::string& Point() const { return point_; }
    // The host path of a backing file as seen through the mount.
    std::string Path(const std::string& name) const { return point_ + "/" + name; }

    // Sends a command ("lose", "lose-after N", "refuse-writes E", ...); true once the file system
    // has taken it.
    bool Command(const std::string& text) const;

    // Unmounts, waits for the program to end and removes the mount point. True when the plain
    // unmount succeeded and the program ended by itself with status 0; false otherwise (or
    // when nothing was mounted). Safe to call more than once.
    bool Unmount();

    // The program's standard error so far.
    std::string Log() const;

private:
    bool Reap(int* status, int timeoutMs);

    std::string base_;  // holds the mount point and the program's log
    std::string point_;
    pid_t child_ = -1;
};
