// Which of the host's connections carry an NBD client, and for which disk. The NBD plugin tags
// each of its connections once it holds the disk open, so that an unmount can name the NBD
// clients it would cut off rather than a count of handles. Tags only inform: nothing is allowed
// or refused by them. A tag lasts as long as its connection, or until its letter's disk is
// deleted (a later disk of that letter is not theirs).
#pragma once

#include <cstdint>

#include "host_bindings.h"

namespace veldrahost {

// slot: 0 for A: to 25 for Z:.
void NoteNbdTag(uint64_t connection, int slot, uint64_t id);
void ForgetNbdConnection(uint64_t connection);
void ForgetNbdDisk(int slot);
tools_common::NbdUse NbdUseOf(int slot);

}  // namespace veldrahost
