/*
 * Asks for the secret that opens an image header, or for a new passphrase, and turns the outcome
 * into an exit code and an error text. AskAndOpen first has NoSlotToTry rule out headers that the
 * given kind of secret cannot open, then reads a secret and tries it, repeating only for a wrong
 * passphrase at the terminal. AskAndUnlock builds on it to derive the image's secrets and hand
 * back the passphrase. AskNewPassphrase is separate and judges strength instead of trying a
 * header.
 */
#include "prompts/unlock_prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "prompts/messages.h"
#include "prompts/passphrase_quality.h"
#include "verbs/exit_codes.h"
#include "verbs/key_options.h"

namespace veldractl {
namespace {

constexpr int kTerminalTries = 3;

// A line for the person at the terminal, between prompts.
void TellTerminal(const char* text)
{
    int fd = open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    // Without a terminal the message is dropped; the caller's result does not depend on it.
    if (fd < 0)
        return;
    if (write(fd, text, std::strlen(text)) < 0) {
    }
    close(fd);
}

// Why no slot of the header could open with a secret of kind: no slot is left, none is of that
// kind, or the one slot asked for is empty or of the other kind. Empty when one could.
Fault NoSlotToTry(const uint8_t header[kHeaderSize], SlotKind kind, int onlySlot, const std::string& image)
{
    HeaderInfo info;
    // No fault is reported for an unreadable header or another version, which leaves the verdict
    // to OpenMasterSecret in AskAndOpen.
    if (ReadHeaderInfo(header, &info) != HeaderStatus::Ok || info.version != 2)
        return {};
    const char* wanted = kind == SlotKind::KeyFile ? "key-file" : "passphrase";
    const char* other = kind == SlotKind::KeyFile ? "give its passphrase" : "give --key-file";
    // A negative or too large onlySlot skips this block, and the slots are then judged together.
    if (onlySlot >= 0 && onlySlot < kKeySlots) {
        SlotKind found = info.slots[onlySlot].kind;
        std::string slot = "key slot " + std::to_string(onlySlot) + " of " + image;
        if (found == SlotKind::Empty)
            return {kExitNotFound, slot + " is empty"};
        if (found != kind)
            return {kExitBadSecret, slot + " is not a " + std::string(wanted) + " slot; " + other};
        return {};
    }
    if (info.usedSlots == 0)
        return {kExitBadSecret, image + " has no key slot left, so nothing opens it (a header backup may)"};
    // One slot of the right kind is enough to go on; whether the secret fits it is found out only
    // by trying.
    for (const SlotInfo& s : info.slots)
        if (s.kind == kind)
            return {};
    return {kExitBadSecret, image + " has no " + std::string(wanted) + " slot; " + other};
}

}  // namespace

std::string PassphrasePrompt(const std::string& image, const char* lead)
{
    std::string shown = image;
    const char* home = std::getenv("HOME");
    size_t n = home ? std::strlen(home) : 0;
    // The slash after the prefix must match too: with HOME=/home/u, /home/u/a.img becomes ~/a.img
    // but /home/u2/a.img stays whole. n > 1 leaves paths alone when HOME is just "/".
    if (n > 1 && shown.compare(0, n, home) == 0 && shown.size() > n && shown[n] == '/')
        shown.replace(0, n, "~");  // not "~" + substr: GCC 12 warns falsely (-Wrestrict) at -O3
    return std::string(lead) + " for " + shown + ": ";
}

int AskAndOpen(PassphraseSource& source, const std::string& keyFile, const std::string& image,
               const uint8_t header[kHeaderSize], const OpenOptions& options, SecretBuffer* buffer, SlotSecret* secret,
               MasterSecret* master, int* slot, std::string* error)
{
    // Runs before the prompt so that nobody types a passphrase that could not open anything.
    if (Fault none =
            NoSlotToTry(header, keyFile.empty() ? SlotKind::Passphrase : SlotKind::KeyFile, options.onlySlot, image)) {
        *error = none.text;
        return none.code;
    }
    std::string prompt = PassphrasePrompt(image);
    // Only a person can answer differently the second time. A key file would give the same secret
    // again, and a further try from a passphrase file would use up a line meant for a later
    // question.
    int tries = keyFile.empty() && source.FromTerminal() ? kTerminalTries : 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (!ReadSlotSecret(keyFile, &source, prompt.c_str(), false, buffer, secret, error))
            return kExitFailure;
        HeaderStatus hs = OpenMasterSecret(header, *secret, options, master, slot);
        if (hs == HeaderStatus::Ok)
            return kExitOk;
        // Another passphrase would not cure other failures, so they end the loop at once with
        // their own text and code.
        if (hs != HeaderStatus::WrongPassphrase) {
            Fault fault = HeaderFault(hs, image);
            *error = fault.text;
            return fault.code;
        }
        // After the last try the error text below takes the place of this message.
        if (attempt < tries)
            TellTerminal("Wrong passphrase; try again.\n");
    }
    *error =
        keyFile.empty() ? WrongPassphraseText(image) : "the key file " + keyFile + " opens no key slot of " + image;
    return kExitBadSecret;
}

// Fills passphrase, *length and *secrets only on success. The master secret lives in a
// SecretBuffer rather than on the stack, so it is wiped on every return.
int AskAndUnlock(PassphraseSource& source, const std::string& image, const uint8_t header[kHeaderSize],
                 SecretBuffer* passphrase, long* length, ImageSecrets* secrets, std::string* error)
{
    SecretBuffer buffer(kMaxKeyFile + 1), master(sizeof(MasterSecret));
    if (!master.ok()) {
        *error = NoSecretMemoryText();
        return kExitFailure;
    }
    SlotSecret secret{};
    int slot = 0;
    int code =
        AskAndOpen(source, "", image, header, OpenOptions{}, &buffer, &secret, master.as<MasterSecret>(), &slot, error);
    if (code != kExitOk)
        return code;
    // The size must exceed the length by at least one for the NUL: 1024 bytes need a buffer of
    // 1025.
    if (passphrase->size() <= secret.length) {
        *error = "passphrase is too long";
        return kExitFailure;
    }
    // buffer is released when this function returns, so the caller needs its own copy of the
    // passphrase.
    std::memcpy(passphrase->data(), secret.data, secret.length);
    passphrase->chars()[secret.length] = 0;
    *length = static_cast<long>(secret.length);
    DeriveImageSecrets(*master.as<MasterSecret>(), secrets);
    return kExitOk;
}

int AskNewPassphrase(PassphraseSource& source, const char* prompt, bool force, SecretBuffer* passphrase, long* length,
                     std::string* error)
{
    int tries = source.FromTerminal() ? kTerminalTries : 1;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        *length = source.Next(prompt, true, passphrase, error);
        // A failed read, which includes two entries that differ, ends the request without using
        // the remaining tries.
        if (*length < 0)
            return kExitFailure;
        // Checked ahead of force, so even --force-password does not let an empty passphrase
        // through.
        if (*length == 0) {
            *error = "the passphrase is empty";
            return kExitUsage;
        }
        std::string reason;
        // With force the check is not run at all. A check that could not run returns false as well
        // and is handled like a weak passphrase, with its reason shown.
        if (force || PassphraseIsStrong(passphrase->chars(), &reason))
            return kExitOk;
        // Input from a file cannot be asked again, so a weak passphrase is accepted there with a
        // warning; at the terminal it is refused.
        if (!source.FromTerminal()) {
            std::fprintf(stderr, "veldractl: warning: the new passphrase is weak: %s (--force-password hides this)\n",
                         reason.c_str());
            return kExitOk;
        }
        *error = "the passphrase is weak: " + reason + "; choose a stronger one or use --force-password";
        if (attempt < tries)
            TellTerminal(("The passphrase is weak: " + reason + "; try another.\n").c_str());
    }
    // Reached only from the terminal, after the last try was weak too; *error then holds the
    // reason for that last passphrase.
    return kExitWeakPassphrase;
}

}  // namespace veldractl
