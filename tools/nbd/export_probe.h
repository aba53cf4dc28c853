// Which letters of the host are disks right now.
#pragma once

#include <string>

namespace nbd_plugin {

// The letters, in order, whose "\\.\X:" opens as a disk. Opens each letter's disk briefly
// instead of asking the driver's control device, which admits one handle at a time and so
// would lock out the management tool. 0 or an errno.
int ListDiskLetters(const std::string& socketPath, std::string* letters, std::string* why);

}  // namespace nbd_plugin
