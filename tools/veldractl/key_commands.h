// The verbs that manage key slots, the header's version and label, the volume's size and
// cipher, and the benchmark. Each returns the process's exit code (exit_codes.h).
#pragma once

#include <string>

#include "commands.h"
#include "image_header.h"
#include "key_options.h"
#include "secret_memory.h"

namespace CLI {
class App;
}

namespace veldractl {

// Registers the verbs below on the tool's command line; rc receives the exit code.
void AddKeyVerbs(CLI::App& app, Globals& g, int& rc);
// create's --key-file, --label and --kdf-* options.
void AddCreateKeyOptions(CLI::App* create, CreateOptions* o);

// An image whose header a secret opened: its path, header, clear fields and master secret
// (locked memory).
struct OpenedImage {
    std::string path;
    uint8_t header[kHeaderSize];
    HeaderInfo info;
    int64_t size = 0;  // bytes, header included
    int slot = -1;
    SecretBuffer master{sizeof(MasterSecret)};
    MasterSecret* Master() { return master.as<MasterSecret>(); }
};

// Reads the image's header, first checking that it may be opened (for writing too when write);
// exit code 0 or the failure's (message printed).
int LoadHeader(const std::string& imageArg, OpenedImage* image, bool write = true);
// Reads a secret (the key file, or a passphrase from source) and opens a slot of the loaded
// header with it; exit code 0 or the failure's (message printed).
// buffer and secret, when given, receive the secret that opened.
int OpenWithSecret(const Globals& g, OpenedImage* image, const std::string& keyFile, PassphraseSource* source,
                   bool allowAbove, const OpenOptions& extra = OpenOptions{}, SecretBuffer* buffer = nullptr,
                   SlotSecret* secret = nullptr);
// The exit code and one line for a header status of image.
int HeaderFailure(HeaderStatus status, const std::string& image);
// kExitUsage with a message for a --slot outside 0 to 3 (-1, not given, passes).
int CheckSlotOption(int slot);
// kExitInUse with a message when the tool's records show image mounted at the socket's host.
int RefuseMountedImage(const Globals& g, const std::string& image);
// Opens the image for writing its volume and takes the image lock, which keeps every host from
// serving it until *fd is closed; exit code 0 or the failure's (message printed).
int OpenLockedImage(const std::string& image, int* fd);

}  // namespace veldractl
