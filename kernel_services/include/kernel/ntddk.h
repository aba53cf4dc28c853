// Everything a driver module may call.
#pragma once

#include "kernel/nt_file.h"
#include "kernel/nt_io.h"
#include "kernel/nt_memory.h"
#include "kernel/nt_object.h"
#include "kernel/nt_rtl.h"
#include "kernel/nt_sync.h"
#include "kernel/nt_trace.h"
#include "kernel/nt_types.h"

// The one symbol a driver module exports.
#define DRIVER_ENTRY extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry
