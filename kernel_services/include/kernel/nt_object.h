// Objects, handles, processes and threads.
#pragma once

#include "kernel/nt_sync.h"
#include "kernel/nt_types.h"

struct OBJECT_TYPE;
typedef OBJECT_TYPE* POBJECT_TYPE;
KSAPI POBJECT_TYPE IoFileObjectType;
KSAPI POBJECT_TYPE IoDeviceObjectType;
KSAPI POBJECT_TYPE IoDriverObjectType;
KSAPI POBJECT_TYPE PsProcessType;
KSAPI POBJECT_TYPE PsThreadType;

#define OBJ_INHERIT 0x00000002
#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
typedef OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags, HANDLE root,
                                       PVOID security)
{
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
typedef OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

struct ACCESS_STATE;
typedef ACCESS_STATE* PACCESS_STATE;

KSAPI void ObfReferenceObject(PVOID object);
KSAPI void ObfDereferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)

// Looks the handle up in the current process (kernel handles: in the system process), checks
// type and, for user-mode callers, access; adds a reference.
KSAPI NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                                         KPROCESSOR_MODE mode, PVOID* object,
                                         POBJECT_HANDLE_INFORMATION handleInformation);
// Makes a new handle to the object in the current process.
KSAPI NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handleAttributes, PACCESS_STATE accessState,
                                     ACCESS_MASK desiredAccess, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                     PHANDLE handle);
KSAPI NTSTATUS ZwClose(HANDLE handle);

// Processes and threads.
struct EPROCESS;
typedef EPROCESS* PEPROCESS;
typedef EPROCESS* PKPROCESS;
struct KTHREAD;
typedef KTHREAD* PKTHREAD;
typedef KTHREAD* PETHREAD;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
typedef CLIENT_ID* PCLIENT_ID;

typedef void (*PKSTART_ROUTINE)(PVOID context);

// Starts a real host thread in the system process (or the process of processHandle).
KSAPI NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES attributes,
                                    HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE routine, PVOID context);
// Ends the calling system thread; does not return.
KSAPI void PsTerminateSystemThread(NTSTATUS exitStatus) __attribute__((noreturn));
KSAPI PKTHREAD KeGetCurrentThread();
KSAPI KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KSAPI KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
// Processors the host lets this process run on; at least 1. The affinity is not reported.
KSAPI ULONG KeQueryActiveProcessorCount(PVOID affinity);
KSAPI PEPROCESS IoGetCurrentProcess();
KSAPI PEPROCESS PsGetCurrentProcess();
KSAPI PEPROCESS PsInitialSystemProcess();
// The thread acts for the process: its handles and its identity for file access.
KSAPI void KeAttachProcess(PKPROCESS process);
KSAPI void KeDetachProcess();
KSAPI KPROCESSOR_MODE ExGetPreviousMode();
