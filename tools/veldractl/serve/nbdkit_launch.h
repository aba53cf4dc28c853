// Finding nbdkit and the plugin, and the nbdkit command line of `serve`.
#pragma once

#include <string>
#include <vector>

#include "serve/nbd_endpoint.h"

namespace veldractl {

inline constexpr const char* kPluginFile = "nbdkit-veldra-plugin.so";

struct NbdkitPlan {
    std::string nbdkit;      // the program
    std::string plugin;      // the plugin's path
    std::string hostSocket;  // absolute
    NbdEndpoint endpoint;
    std::string pidFile;  // absolute
    std::string letter;   // serve only this letter ("E"); empty for every letter
    std::string tls;      // "", "off", "on" or "require"
    std::string tlsCertificates;
    std::string tlsPsk;
    bool tlsVerifyPeer = false;
    bool background = false;
    bool readOnly = false;
    bool blocksizeFilter = false;
    unsigned maxConnections = 64;
};

// Requests nbdkit takes off one NBD connection at once: as many as the plugin serves at once
// per connection (its 4 host connections), so that nbdkit holds at most this many request
// buffers (each up to 32 MiB) per connection.
constexpr unsigned kNbdkitThreadsPerConnection = 4;

// $VELDRA_NBDKIT or nbdkit on PATH, as an absolute path; empty when there is none.
std::string FindNbdkit();

// The plugin: `option` when given, else $VELDRA_NBD_PLUGIN, else beside the installed tool
// (<prefix>/<plugin dir>/), else the build tree's. Empty with *searched naming the places
// looked at when none is a file.
std::string FindPlugin(const std::string& option, std::string* searched);

// The arguments after the program name.
std::vector<std::string> NbdkitArguments(const NbdkitPlan& plan);

}  // namespace veldractl
