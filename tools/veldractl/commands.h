// The verbs of veldractl. Each returns the process's exit code and prints its one-line error
// to standard error.
#pragma once

#include <cstdint>
#include <string>

namespace veldractl {

struct Globals {
    std::string socketPath;
    bool autostart = true;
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
    std::string cache = "writeback";  // none or writeback
};

struct PasswdOptions {
    std::string image;
    std::string passphraseFile;
    std::string newPassphraseFile;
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
    bool background = false;
    bool readOnly = false;
    bool blocksizeFilter = false;
};

int RunCreate(const Globals& g, const CreateOptions& o);
int RunMount(const Globals& g, const MountOptions& o);
int RunUnmount(const Globals& g, const std::string& letter);
int RunList(const Globals& g, bool json);
int RunCheck(const Globals& g, const std::string& letter, const std::string& image);
int RunPasswd(const PasswdOptions& o);
int RunHeaderBackup(const std::string& image, const std::string& file, bool force);
int RunHeaderRestore(const std::string& image, const std::string& file);
int RunInfo(const std::string& image);
int RunServe(const Globals& g, const ServeOptions& o);
int RunDemo(bool keep);

// Shared by the verbs.
int Fail(const std::string& message);
// "X", "x" or "X:" to 'X'; 0 otherwise.
char ParseLetter(const std::string& text);
// Bytes from "4096", "64K", "16M", "2G", "1T" (binary units); -1 when malformed.
int64_t ParseSize(const std::string& text);

}  // namespace veldractl
