// Asking for passphrases the way every verb does: the image named in the prompt, three tries on
// a terminal, and the strength check of a new passphrase.
#pragma once

#include <cstdint>
#include <string>

#include "image_format/image_header.h"
#include "prompts/passphrase.h"

namespace veldractl {

// The prompt for an image's passphrase: "Passphrase for ~/secret.img: " (the home directory
// written as ~); lead replaces "Passphrase".
std::string PassphrasePrompt(const std::string& image, const char* lead = "Passphrase");

// Reads a secret and opens a slot of header with it within options.cap: the key file when
// keyFile is given (one try), else passphrases as AskAndUnlock reads them. On success *secret
// points into buffer (at least kMaxKeyFile + 1 bytes) and master and *slot hold what opened.
// Returns an exit code: kExitOk, kExitBadSecret when nothing opens within the cap, or another
// with *error set.
int AskAndOpen(PassphraseSource& source, const std::string& keyFile, const std::string& image,
               const uint8_t header[kHeaderSize], const OpenOptions& options, SecretBuffer* buffer, SlotSecret* secret,
               MasterSecret* master, int* slot, std::string* error);

// Reads the passphrase of image and unlocks header with it: up to three tries on a terminal,
// one from a file. On success *passphrase holds the passphrase that opened it (*length bytes)
// and secrets what it unlocked. Returns an exit code: kExitOk, kExitBadSecret for a wrong
// passphrase, or another with *error set.
int AskAndUnlock(PassphraseSource& source, const std::string& image, const uint8_t header[kHeaderSize],
                 SecretBuffer* passphrase, long* length, ImageSecrets* secrets, std::string* error);

// Reads a new passphrase (twice on a terminal) and checks its strength unless force: on a
// terminal a weak one is refused (kExitWeakPassphrase) and asked again, up to three times; from
// a file it gets a warning on standard error. Returns an exit code, with *length set on kExitOk.
int AskNewPassphrase(PassphraseSource& source, const char* prompt, bool force, SecretBuffer* passphrase, long* length,
                     std::string* error);

}  // namespace veldractl
