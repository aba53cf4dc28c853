// The boot table, /etc/veldratab: one image a line to mount at boot, with its letter, where its
// secret comes from and options.
//
//   # IMAGE             LETTER  KEY                   OPTIONS
//   /srv/secret.img     K       /etc/veldra/secret.key  read-only,serve
//   /srv/home.img       H       none                  cache=none,discard
//
// KEY is a key file (a key-file slot's secret), a passphrase file with the option passphrase,
// or none (or -) to ask for the passphrase at boot. OPTIONS, comma-separated, may be left out.
#pragma once

#include <string>
#include <vector>

namespace boot {

struct TableEntry {
    int line = 0;
    std::string image;
    char letter = 0;
    std::string key;               // empty: ask for the passphrase
    bool keyIsPassphrase = false;  // key is a passphrase file, not a key file
    bool readOnly = false;
    bool discard = false;  // mounted with --allow-discards
    std::string cache;     // empty: the tool's default
    bool serve = false;    // also serve the disk over NBD (veldra-serve@LETTER.service)
    bool noFail = false;   // boot goes on when it fails
    bool noAuto = false;   // not mounted at boot, only when started by hand
};

// The entries of a table's text; each line that is wrong is left out and described, with its
// number, in errors.
std::vector<TableEntry> ParseTable(const std::string& text, std::vector<std::string>* errors);

}  // namespace boot
