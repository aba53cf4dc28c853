// The exports a connection may pick: the letters that are disks, seen by the peer's own
// executive process, and a letter's disk opened for serving.
#pragma once

#include <string>

#include "nbd_server_state.h"

namespace hostnbd {

// An export name is one letter, either case; 0 for anything else.
char ExportLetter(const std::string& name);

// Opens the letter's disk with the connection's client (disk->client), for reading and writing
// unless readOnly or the disk refuses writing, and learns its facts. 0 or the errno, with the
// reason in *why.
int OpenExport(char letter, bool readOnly, NbdDisk* disk, std::string* why);

}  // namespace hostnbd
