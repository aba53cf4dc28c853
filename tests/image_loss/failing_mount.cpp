/*
 * Mounts a FUSE program as a child process, sends it commands and takes it down again. Mount first
 * checks that FUSE is usable, then creates a temporary directory, forks the program and waits for
 * its ready byte on a pipe. base_, point_ and child_ record how far that got, and Unmount uses
 * them to decide what to undo, so each is set as soon as its resource exists. Reap is the one
 * place that collects the child, both after a failed start and after an unmount.
 */
#include "failing_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern char** environ;

namespace {

constexpr int kMountTimeoutMs = 15000;
constexpr int kExitTimeoutMs = 10000;

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool OnPath(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // With "/usr/bin:/bin" the entries start at 0 and 9; after the last one at becomes 14, past
    // the size of 13, which ends the loop.
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// Runs a program with its output discarded; its exit status, or -1.
int Run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // Death by a signal gives -1 too, so a result of 0 always means a normal, successful exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

MountOutcome FailingMount::Mount(const std::string& program, const std::string& backing, std::string* why)
{
    // The checks up to mkdtemp leave nothing behind, so returning Unavailable from them needs no
    // cleanup. why is written without a null check.
    if (program.empty()) {
        *why = "libfuse3 (package libfuse3-dev) was missing when this was built, so failing_fs was not built";
        return MountOutcome::Unavailable;
    }
    if (::access("/dev/fuse", F_OK) != 0) {
        *why = "there is no /dev/fuse";
        return MountOutcome::Unavailable;
    }
    int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe < 0) {
        *why = ErrnoText("cannot open /dev/fuse");
        return MountOutcome::Unavailable;
    }
    ::close(probe);
    if (!OnPath("fusermount3")) {
        *why = "fusermount3 (package fuse3) is not installed";
        return MountOutcome::Unavailable;
    }

    char pattern[] = "/tmp/veldra-fuse-XXXXXX";
    if (!::mkdtemp(pattern)) {
        *why = ErrnoText("mkdtemp");
        return MountOutcome::Failed;
    }
    // Set right after the directory is created, so that Unmount, at the latest from the
    // destructor, removes it on the failure paths below.
    base_ = pattern;
    std::string point = base_ + "/mnt";
    std::string log = base_ + "/failing_fs.log";
    if (::mkdir(point.c_str(), 0755) != 0) {
        *why = ErrnoText("mkdir");
        return MountOutcome::Failed;
    }
    point_ = point;

    int ready[2];
    // Close-on-exec keeps programs started by other threads from inheriting the write end, which
    // would hold the pipe open and hide the child's early exit. The child clears the flag on its
    // own copy.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        *why = ErrnoText("pipe2");
        return MountOutcome::Failed;
    }
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The argument strings and the array are built before the fork, since allocating memory in the
    // child is not async-signal-safe.
    std::string fdText = std::to_string(ready[1]);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(backing.c_str()),
                               const_cast<char*>(point_.c_str()), const_cast<char*>(fdText.c_str()), nullptr};
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the parent has other threads.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, in which case no signal would come; a
        // changed parent pid shows that.
        if (::getppid() != parent)
            ::_exit(1);
        ::fcntl(ready[1], F_SETFD, 0);
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    if (logFd >= 0)
        ::close(logFd);
    if (pid < 0) {
        ::close(ready[0]);
        *why = ErrnoText("fork");
        // No child was started, so Unmount must not run fusermount3 and has only the directory to
        // remove.
        point_.clear();
        return MountOutcome::Failed;
    }
    child_ = pid;

    pollfd p{ready[0], POLLIN, 0};
    int n;
    do
        n = ::poll(&p, 1, kMountTimeoutMs);
    while (n < 0 && errno == EINTR);
    char byte = 0;
    // poll also wakes when the child exits and closes the pipe; read then returns 0, so only a
    // real byte counts as mounted.
    bool mounted = n > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (mounted)
        return MountOutcome::Mounted;

    int status = 0;
    // After a timeout the child has had its 15 seconds and is ended at once. If the pipe closed
    // instead, it is probably exiting, so it gets time to deliver its own status.
    bool ended = Reap(&status, n == 0 ? 0 : kExitTimeoutMs);
    // Must be read before Unmount, which deletes the log.
    std::string text = Log();
    Unmount();  // in case it mounted and then hung
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        *why = "failing_fs could not mount FUSE: " + text;
        return MountOutcome::Unavailable;
    }
    if (!ended)
        *why = "failing_fs did not report its mount in time: " + text;
    else if (WIFEXITED(status))
        *why = "failing_fs exited with " + std::to_string(WEXITSTATUS(status)) + " before mounting: " + text;
    else
        *why = "failing_fs was killed by signal " + std::to_string(WTERMSIG(status)) + " before mounting: " + text;
    return MountOutcome::Failed;
}

bool FailingMount::Command(const std::string& text) const
{
    if (point_.empty())
        return false;
    int fd = ::open((point_ + "/.loss").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The text goes out in a single write because the file system parses each write as a complete
    // command and answers an unknown one with an error.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// Waits up to timeoutMs for the program to end; then ends it. True when it ended by itself.
bool FailingMount::Reap(int* status, int timeoutMs)
{
    if (child_ < 0)
        return false;
    // The child is checked before the time is compared, so a timeout of 0 still notices one that
    // has already ended.
    for (int waited = 0;; waited += 10) {
        pid_t r = ::waitpid(child_, status, WNOHANG);
        if (r == child_ || (r < 0 && errno != EINTR)) {
            // Forgetting the pid once it is collected keeps a later call from signalling an
            // unrelated process that was given the same number.
            child_ = -1;
            return r > 0;
        }
        if (waited >= timeoutMs)
            break;
        ::usleep(10000);
    }
    ::kill(child_, SIGTERM);
    for (int waited = 0; waited < 2000; waited += 10) {
        if (::waitpid(child_, status, WNOHANG) == child_) {
            child_ = -1;
            return false;
        }
        ::usleep(10000);
    }
    ::kill(child_, SIGKILL);
    // SIGKILL cannot be caught, so this wait has no time limit.
    while (::waitpid(child_, status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    return false;
}

bool FailingMount::Unmount()
{
    bool clean = false;
    if (!point_.empty()) {
        clean = Run({"fusermount3", "-u", point_}) == 0;
        // The lazy form detaches the mount even while files on it are open; clean stays false
        // however the program then ends.
        if (!clean)
            Run({"fusermount3", "-u", "-z", point_});
        int status = 0;
        // The program is expected to exit by itself once unmounted, so the wait comes after
        // fusermount3.
        bool ended = Reap(&status, kExitTimeoutMs);
        clean = clean && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        point_.clear();
    } else {
        int status = 0;
        Reap(&status, 0);
    }
    // Removes just these names, without recursion, so backing files are not deleted through a
    // mount that is still attached.
    if (!base_.empty()) {
        ::rmdir((base_ + "/mnt").c_str());
        ::unlink((base_ + "/failing_fs.log").c_str());
        ::rmdir(base_.c_str());
        base_.clear();
    }
    return clean;
}

std::string FailingMount::Log() const
{
    // Empty once Unmount has run, because base_ is cleared there.
    if (base_.empty())
        return "";
    std::ifstream in(base_ + "/failing_fs.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
