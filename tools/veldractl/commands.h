// The verbs of veldractl. Each returns the process's exit code and prints its one-line error
// to standard error.
#pragma once

#include <cstdint>
#include <string>

namespace veldractl {

struct Globals {
    std::string socketPath;
    bool autostart = true;
    // The most a header may ask of the passphrase derivation before the tool refuses it.
    uint32_t maxKdfMemoryKiB = 1u << 20;  // 1 GiB
    uint32_t maxKdfPasses = 10;
};

struct CreateOptions {
    std::string image;
    std::string size;
    std::string cipher = "aes";
    std::string passphraseFile;
    bool fill = false;
    bool force = false;
};

struct MountOptions {
    std::string image;
    std::string letter;
    std::string passphraseFile;
    std::string keyFile;
    std::string cipher;
};

struct PasswdOptions {
    std::string image;
    std::string passphraseFile;
    std::string newPassphraseFile;
};

struct RestoreOptions {
    std::string image;
    std::string backup;
    std::string passphraseFile;  // the backup's passphrase, to show it belongs to the image
    bool force = false;          // write a backup that does not belong to the image
    bool yes = false;            // no question on the terminal
};

struct ServeOptions {
    std::string unixPath;
    std::string tcp;  // ADDRESS:PORT
    std::string pidFile;
    std::string plugin;
    std::string tls;  // off, on or require; empty leaves nbdkit's default (off)
    std::string tlsCertificates;
    std::string tlsPsk;
    bool tlsVerifyPeer = false;  // clients must present a certificate of the CA
    bool noTlsVerifyPeer = false;  // with certificates, serve clients without one too
    bool background = false;
    bool readOnly = false;
    bool blocksizeFilter = false;
};

int RunCreate(const Globals& g, const CreateOptions& o);
int RunMount(const Globals& g, const MountOptions& o);
int RunUnmount(const Globals& g, const std::string& letter);
int RunList(const Globals& g, bool json);
int RunCheck(const Globals& g, const std::string& letter, const std::string& image);
int RunPasswd(const Globals& g, const PasswdOptions& o);
int RunHeaderBackup(const std::string& image, const std::string& file, bool force);
int RunHeaderRestore(const Globals& g, const RestoreOptions& o);
int RunInfo(const std::string& image);
int RunServe(const Globals& g, const ServeOptions& o);
int RunDemo(bool keep);

// Shared by the verbs.
int Fail(const std::string& message);
int Fail(int exitCode, const std::string& message);
// "X", "x" or "X:" to 'X'; 0 otherwise.
char ParseLetter(const std::string& text);
// Bytes from "4096", "64K", "16M", "2G", "1T" (binary units); -1 when malformed.
int64_t ParseSize(const std::string& text);
// Sets g's derivation memory limit from a size text ("2G"); false when malformed.
bool SetKdfMemoryLimit(const std::string& text, Globals* g);

}  // namespace veldractl
