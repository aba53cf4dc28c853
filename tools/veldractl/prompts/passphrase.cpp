/*
 * Supplies passphrases one at a time, from the terminal or from a file or standard input. Next
 * chooses the path: FromTerminal prompts with echo off for each request, while Load reads the
 * whole input once into locked memory and later calls cut successive lines from it. position_
 * remembers where the next line starts, so the order of the calls decides who gets which
 * passphrase. Each result is copied into the caller's buffer, which must have room for
 * kMaxPassphrase bytes and a NUL.
 */
#include "prompts/passphrase.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veldractl {
namespace {

// Bounds the whole input, line ends included, not a single passphrase: 4 * 1024 = 4096 bytes.
constexpr size_t kMaxContent = 4 * kMaxPassphrase;

}  // namespace

PassphraseSource::PassphraseSource(std::string path) : path_(std::move(path)), content_(kMaxContent + 1) {}

PassphraseSource::~PassphraseSource() = default;

bool PassphraseSource::Load(std::string* error)
{
    if (loaded_)
        return true;
    if (!content_.ok()) {
        *error = "cannot allocate locked memory for the passphrase";
        return false;
    }
    int fd = path_ == "-" ? STDIN_FILENO : open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open passphrase file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // A passphrase file others can read keeps no secret: say so, and go on.
    struct stat st;
    // Only regular files are checked, since the mode of a pipe or device says little about who can
    // read the secret.
    if (fd != STDIN_FILENO && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)))
        std::fprintf(stderr, "veldractl: warning: passphrase file %s is readable by others (mode %04o); chmod 600 %s\n",
                     path_.c_str(), static_cast<unsigned>(st.st_mode & 07777), path_.c_str());
    size_t total = 0;
    for (;;) {
        // Must come before the read: with no room left, read would be asked for 0 bytes, return 0
        // and pass for the end of the file, cutting the content short unnoticed.
        if (total == kMaxContent) {
            *error = "passphrase file is too long";
            break;
        }
        ssize_t n = read(fd, content_.data() + total, kMaxContent - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read passphrase file " + path_ + ": " + std::strerror(errno);
            break;
        }
        if (n == 0) {
            error->clear();
            loaded_ = true;
            break;
        }
        total += static_cast<size_t>(n);
    }
    if (fd != STDIN_FILENO)
        close(fd);
    contentLength_ = total;
    return loaded_;
}

long PassphraseSource::FromTerminal(const char* prompt, SecretBuffer* out, std::string* error)
{
    // Opening /dev/tty rather than using standard input lets the question reach the person even
    // when input is redirected.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "no terminal to ask for the passphrase (use --passphrase-file)";
        return -1;
    }
    struct termios saved;
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ICANON;
        // TCSAFLUSH also discards input typed before the prompt, so it cannot end up in the
        // passphrase.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (write(fd, prompt, std::strlen(prompt)) < 0) {
    }
    size_t length = 0;
    bool ended = false;
    while (length < kMaxPassphrase) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n') {
            ended = true;
            break;
        }
        out->chars()[length++] = c;
    }
    // Restored before the length check so that the error path gets its echo back too; the flush
    // drops the unread rest of an overlong line, which the shell would otherwise receive.
    if (restore)
        tcsetattr(fd, TCSAFLUSH, &saved);
    if (write(fd, "\n", 1) < 0) {
    }
    close(fd);
    if (!ended) {
        *error = "passphrase is too long";
        return -1;
    }
    out->chars()[length] = 0;
    return static_cast<long>(length);
}

long PassphraseSource::Next(const char* prompt, bool confirm, SecretBuffer* out, std::string* error)
{
    if (!out->ok() || out->size() < kMaxPassphrase + 1) {
        *error = "cannot allocate locked memory for the passphrase";
        return -1;
    }
    if (path_.empty()) {
        long n = FromTerminal(prompt, out, error);
        if (n < 0 || !confirm)
            return n;
        SecretBuffer again(kMaxPassphrase + 1);
        if (!again.ok()) {
            *error = "cannot allocate locked memory for the passphrase";
            return -1;
        }
        long m = FromTerminal("Repeat the passphrase: ", &again, error);
        if (m < 0)
            return -1;
        // Comparing the lengths first keeps sodium_memcmp within what was typed both times; its
        // running time does not depend on where the bytes differ.
        if (m != n || sodium_memcmp(out->data(), again.data(), static_cast<size_t>(n)) != 0) {
            *error = "the passphrases differ";
            return -1;
        }
        return n;
    }
    if (!Load(error))
        return -1;
    // The test for position_ > 0 lets an empty file yield an empty passphrase instead of this
    // error. With "a\n" the first call moves position_ to 2, so the second call fails here.
    if (position_ >= contentLength_ && position_ > 0) {
        *error = "passphrase file " + path_ + " has no further passphrase";
        return -1;
    }
    const char* start = content_.chars() + position_;
    const void* end = std::memchr(start, '\n', contentLength_ - position_);
    size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - start) : contentLength_ - position_;
    // Advances by the full line before the carriage return is dropped: "ab\r\n" has length 3 and
    // moves position_ by 4, then yields "ab".
    position_ += length + (end ? 1 : 0);
    if (length > 0 && start[length - 1] == '\r')
        --length;
    if (length > kMaxPassphrase) {
        *error = "passphrase is too long";
        return -1;
    }
    std::memcpy(out->data(), start, length);
    out->chars()[length] = 0;
    return static_cast<long>(length);
}

}  // namespace veldractl
