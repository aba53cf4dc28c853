// The verbs of veldractl. Each returns the process's exit code and prints its one-line error
// to standard error.
#pragma once

#include <cstdint>
#include <string>

#include "drive_letter.h"
#include "socket_path.h"
#include "verbs/exit_codes.h"
#include "verbs/key_options.h"

namespace veldractl {

// The verbs call the shared pieces by their plain names.
using namespace tools_common;

struct Globals {
    std::string socketPath;
    bool autostart = true;
    bool allowSwapSecrets = false;  // --allow-swap-secrets of mount, create --fill and reencrypt
};

struct CreateOptions {
    std::string image;
    std::string size;
    std::string cipher = "aes-xts";
    std::string passphraseFile;
    std::string progress = "auto";  // auto, none or json
    bool fill = false;
    bool integrity = false;  // every sector sealed with a tag (aes-xts or twofish-xts)
    bool force = false;
    bool insecureCipher = false;  // allow rc4, xor and none
    bool forcePassword = false;   // skip the passphrase quality check
    std::string keyFile;          // slot 0 opened by this key file instead of a passphrase
    std::string label;
    KdfOptions kdf;
};

struct MountOptions {
    std::string image;
    std::string letter;
    std::string passphraseFile;
    std::string keyFile;  // with cipher: raw key material; without: a key-file slot's secret
    std::string cipher;
    bool allowKdfAbove = false;
    bool readOnly = false;
    bool allowDiscards = false;       // trims give back the image's storage
    bool force = false;               // a raw-key mount over a veldractl header
    std::string cache = "writeback";  // none or writeback
};

struct UnmountOptions {
    std::string letter;
    bool force = false;  // even while the disk has open handles
};

struct PasswdOptions {
    std::string image;
    std::string passphraseFile;
    std::string newPassphraseFile;
    bool forcePassword = false;
    KdfOptions kdf;  // the re-sealed slot's derivation
};

struct RestoreOptions {
    std::string image;
    std::string backup;
    std::string passphraseFile;  // the backup's passphrase: opening the backup proves it intact
    std::string keyFile;         // or a key file of one of its slots
    bool force = false;          // write a backup that cannot be shown to belong to the image
    bool yes = false;            // no question on the terminal
};

struct ServeOptions {
    std::string unixPath;
    std::string tcp;  // ADDRESS:PORT
    std::string pidFile;
    std::string plugin;
    std::string letter;  // serve only this letter; empty serves every letter
    std::string tls;     // off, on or require; empty leaves nbdkit's default (off)
    std::string tlsCertificates;
    std::string tlsPsk;
    bool tlsVerifyPeer = false;    // clients must present a certificate of the CA
    bool noTlsVerifyPeer = false;  // with certificates, serve clients without one too
    bool background = false;
    bool readOnly = false;
    bool noBlocksizeFilter = false;  // the blocksize filter is in front unless this is set
    unsigned maxConnections = 64;    // NBD connections served at once
    bool inHost = false;             // the host serves NBD itself, without nbdkit
};

int RunCreate(const Globals& g, const CreateOptions& o);
int RunMount(const Globals& g, const MountOptions& o);
int RunUnmount(const Globals& g, const UnmountOptions& o);
int RunList(const Globals& g, bool json);
int RunCheck(const Globals& g, const std::string& letter, const std::string& image);
int RunPasswd(const Globals& g, const PasswdOptions& o);
int RunHeaderBackup(const std::string& image, const std::string& file, bool force);
int RunHeaderRestore(const Globals& g, const RestoreOptions& o);
int RunInfo(const std::string& image, bool json);
int RunServe(const Globals& g, const ServeOptions& o);
int RunStatus(const Globals& g, bool json);
int RunStop(const Globals& g, bool force);
int RunDemo(bool keep);

// Shared by the verbs. Fail prints "veldractl: MESSAGE" and returns the exit code (exit_codes.h;
// kExitFailure when none is given).
int Fail(const std::string& message);
int Fail(int code, const std::string& message);
// A warning line on standard error; the verb goes on.
void Warn(const std::string& message);
// Bytes from "4096", "64K", "16M", "2G", "1T" (binary units); -1 when malformed.
int64_t ParseSize(const std::string& text);
// A volume size: ParseSize's, a positive multiple of 512; -1 with the one-line message otherwise.
int64_t ParseVolumeSize(const std::string& text, std::string* error);

}  // namespace veldractl
