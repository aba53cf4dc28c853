// Passphrases: from the terminal without echo, or from a file ("-" for standard input); never
// from the command line or the environment.
#pragma once

#include <cstddef>
#include <string>

#include "prompts/secret_memory.h"

namespace veldractl {

constexpr size_t kMaxPassphrase = 1024;

// Where passphrases come from. A file gives one passphrase per line, in the order asked; a
// file without line end gives its whole content as the one passphrase.
class PassphraseSource {
public:
    // path empty: the terminal; "-": standard input; otherwise that file.
    explicit PassphraseSource(std::string path);
    ~PassphraseSource();
    PassphraseSource(const PassphraseSource&) = delete;
    PassphraseSource& operator=(const PassphraseSource&) = delete;

    // Reads the next passphrase into out (NUL-terminated); returns its length, or -1 with a
    // message in error. confirm asks twice on a terminal and refuses a mismatch.
    long Next(const char* prompt, bool confirm, SecretBuffer* out, std::string* error);

    // Whether passphrases come from the terminal (no file was given).
    bool FromTerminal() const { return path_.empty(); }

private:
    bool Load(std::string* error);
    long FromTerminal(const char* prompt, SecretBuffer* out, std::string* error);

    std::string path_;
    SecretBuffer content_;
    size_t contentLength_ = 0;
    size_t position_ = 0;
    bool loaded_ = false;
};

}  // namespace veldractl
