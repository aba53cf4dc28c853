// The verbs that manage key slots, the header's version and label, the volume's size and
// cipher, and the benchmark. Each returns the process's exit code (exit_codes.h).
#pragma once

#include <string>

#include "host/mounted_image.h"
#include "image_format/held_image.h"
#include "image_format/image_header.h"
#include "prompts/secret_memory.h"
#include "verbs/commands.h"
#include "verbs/key_options.h"

namespace CLI {
class App;
}

namespace veldractl {

// Registers the verbs below on the tool's command line; rc receives the exit code.
void AddKeyVerbs(CLI::App& app, Globals& g, int& rc);
// create's --key-file, --label and --kdf-* options.
void AddCreateKeyOptions(CLI::App* create, CreateOptions* o);
struct TestSecretOptions;
// check's --integrity and the secret options it needs.
void AddCheckIntegrityOptions(CLI::App* check, TestSecretOptions* o, bool* integrity);

// An image whose header a secret opened: its path, the image held (held_image.h), the header
// as read, its clear fields and master secret (locked memory).
struct OpenedImage {
    std::string path;
    HeldImage held;
    uint8_t header[kHeaderSize];
    HeaderInfo info;
    int64_t size = 0;  // bytes, header included
    int slot = -1;
    SecretBuffer master{sizeof(MasterSecret)};
    MasterSecret* Master() { return master.as<MasterSecret>(); }
    // Set when the image is mounted and its header is read and changed through the host that
    // serves it (held is then not open).
    MountedImage mounted;
};

// Holds the image (for writing: under the image lock, which stays taken until image goes) and
// reads its header; exit code 0 or the failure's (message printed). With online, an image the
// host at the socket serves is reached through that host instead (image->mounted).
int LoadHeader(const Globals& g, const std::string& imageArg, OpenedImage* image,
               HeldImage::Access access = HeldImage::Access::Write, bool online = false);
// Reads a secret (the key file, or a passphrase from source) and opens a slot of the loaded
// header with it; exit code 0 or the failure's (message printed).
// buffer and secret, when given, receive the secret that opened.
int OpenWithSecret(const Globals& g, OpenedImage* image, const std::string& keyFile, PassphraseSource* source,
                   bool allowAbove, const OpenOptions& extra = OpenOptions{}, SecretBuffer* buffer = nullptr,
                   SlotSecret* secret = nullptr);
// The exit code and one line for a header status of image.
int HeaderFailure(HeaderStatus status, const std::string& image);
// Replaces the header of the held image (or, online, through the host) with newHeader when it
// still is image.header (see ReplaceHeader); image.header then holds it. Exit code 0 or the failure's (message
// printed).
int CommitHeader(OpenedImage& image, const uint8_t* newHeader);
// kExitUsage with a message for a --slot outside 0 to 3 (-1, not given, passes).
int CheckSlotOption(int slot);

}  // namespace veldractl
