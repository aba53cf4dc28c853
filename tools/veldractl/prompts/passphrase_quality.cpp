#include "prompts/passphrase_quality.h"

#include <pwquality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace veldractl {
namespace {

// libpwquality copies the passphrase into heap memory it frees without wiping (lower-cased
// and reversed forms, dictionary look-ups), so the check runs in a child process whose memory
// goes away with it. The child inherits the tool's core-dump settings.
int CheckInChild(const char* passphrase, int reasonFd)
{
    pwquality_settings_t* settings = pwquality_default_settings();
    if (!settings)
        return 2;
    void* aux = nullptr;
    // A missing or unreadable configuration leaves the defaults in place.
    pwquality_read_config(settings, nullptr, &aux);
    aux = nullptr;
    int score = pwquality_check(settings, passphrase, nullptr, nullptr, &aux);
    if (score >= 0)
        return 0;
    char text[PWQ_MAX_ERROR_MESSAGE_LEN];
    const char* message = pwquality_strerror(text, sizeof text, score, aux);
    if (message && write(reasonFd, message, std::strlen(message)) < 0)
        return 1;
    return 1;
}

}  // namespace

bool PassphraseIsStrong(const char* passphrase, std::string* reason)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        *reason = "the quality check could not start";
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        _exit(CheckInChild(passphrase, pipeFds[1]));
    }
    close(pipeFds[1]);
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2) {
        *reason = "the quality check could not run";
        return false;
    }
    if (WEXITSTATUS(status) == 0)
        return true;
    *reason = text.empty() ? "it is too simple" : text;
    return false;
}

}  // namespace veldractl
