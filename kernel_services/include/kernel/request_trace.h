// Request traces: one debug line per hop of a request (remote server, disk intake, worker,
// transfer, crypto client, host file layer), each carrying the request's id, written only while
// request tracing is on (veldra-host --trace-requests). Off, a hop pays one load of the flag
// and one predicted branch; nothing is formatted.
//
// A request's id is its remote connection's number in the high 32 bits and the id the remote
// protocol gave it in the low 32, traced as "req CONNECTION.ID". The remote server gives it to
// the thread that makes the call; every packet built on a thread takes the thread's id, and a
// disk's worker takes the id of the packet it serves, so the image transfers and crypto
// requests made for a request carry the request's id. Requests that did not come through the
// remote server carry 0.
#pragma once

#include <atomic>

#include "kernel/nt_io.h"
#include "kernel/nt_trace.h"

// Set by KsSetRequestTracing; read on the data path.
extern "C" __attribute__((visibility("default"))) std::atomic<bool> KsRequestTracingOn;

KSAPI void KsSetRequestTracing(bool on);
// The calling thread's request id, which packets built on it take; returns the previous one.
KSAPI ULONGLONG KsExchangeThreadRequestId(ULONGLONG id);

inline bool KsTracingRequests() { return KsRequestTracingOn.load(std::memory_order_relaxed); }

// What a packet asks, as traces name it.
inline const char* KsTracedMajorName(UCHAR major)
{
    switch (major) {
    case IRP_MJ_READ:
        return "read";
    case IRP_MJ_WRITE:
        return "write";
    case IRP_MJ_FLUSH_BUFFERS:
        return "flush";
    case IRP_MJ_DEVICE_CONTROL:
        return "device-control";
    default:
        return "other";
    }
}

// One trace line of a hop: "req C.I HOP: what". The arguments are evaluated only while tracing.
#define KsTraceRequest(id, hop, format, ...)                                                                           \
    do {                                                                                                               \
        if (KsTracingRequests()) [[unlikely]]                                                                          \
            DbgPrint("req %u.%u " hop ": " format "\n", static_cast<unsigned>((id) >> 32),                             \
                     static_cast<unsigned>((id)&0xFFFFFFFFu) __VA_OPT__(, ) __VA_ARGS__);                              \
    } while (0)
