// The changes of a mounted image that only the host holding its lock can make: its header read
// (an interrupted header change finished first), its header replaced through the header journal
// with both copies kept in step, and the image grown. Each is checked against the header the
// caller built it from and refused when that header changed meanwhile. One change runs at a
// time. The caller (the host's device) has checked who asks.
#pragma once

#include "host_bindings.h"

namespace veldrahost {

void ReadMountedHeader(uint32_t letter, tools_common::HostHeader* answer);
void ReplaceMountedHeader(const tools_common::HostHeaderChange& change, tools_common::HostAnswer* answer);
void GrowMountedImage(const tools_common::HostGrowth& growth, tools_common::HostAnswer* answer);

}  // namespace veldrahost
