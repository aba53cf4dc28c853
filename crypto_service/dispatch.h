// Dispatch routines of the crypto service's control device.
#pragma once

#include "kernel/ntddk.h"

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp);
