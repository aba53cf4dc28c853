// How a server that runs several requests of one connection at once keeps overlapping ones in
// the order they came: a read or write waits for every earlier one still under way that it
// overlaps, unless both only read. Used by the remote server and the host's NBD server.
#pragma once

#include <cstdint>

// A read or write under way on a connection, for the ones after it that overlap it.
struct VrFlight {
    uint64_t sequence;  // arrival order on the connection
    uint64_t start;
    uint64_t end;
    bool write;
};

inline bool VrFlightsOverlap(const VrFlight& a, const VrFlight& b)
{
    return (a.write || b.write) && a.start < b.end && b.start < a.end;
}

// Whether an earlier flight of flights (any container of VrFlight) overlaps f.
template <typename Flights>
bool VrMustWait(const Flights& flights, const VrFlight& f)
{
    for (const VrFlight& other : flights)
        if (other.sequence < f.sequence && VrFlightsOverlap(other, f))
            return true;
    return false;
}
