/* A user-mode client of the executive in another process, over a Unix stream socket. The
 * UserClient it gives offers the same calls as the in-process client (kernel/user_client.h);
 * a program that uses it runs no executive of its own. Usable from C and C++. */
#ifndef VELDRA_REMOTE_CLIENT_H
#define VELDRA_REMOTE_CLIENT_H

#ifdef __cplusplus
#include "kernel/user_client.h"
#define VELDRA_CLIENT_API extern "C" __attribute__((visibility("default")))
#else
#include <stdint.h>

/* The records of kernel/user_client.h, as C sees them (same layout). */
typedef int32_t NTSTATUS;
typedef uint32_t UcHandle;

struct UserClientOps {
    /* name is "\\.\NAME" in UTF-16, NUL-terminated. */
    NTSTATUS (*Open)(void* context, const uint16_t* name, uint32_t access, uint32_t shareAccess, UcHandle* handle);
    NTSTATUS (*DeviceIoControl)
    (void* context, UcHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
     uint32_t outputLength, uint32_t* returned);
    NTSTATUS (*Read)
    (void* context, UcHandle handle, void* buffer, uint32_t length, int64_t offset, uint32_t* transferred);
    NTSTATUS (*Write)
    (void* context, UcHandle handle, const void* buffer, uint32_t length, int64_t offset, uint32_t* transferred);
    NTSTATUS (*Close)(void* context, UcHandle handle);
    void (*Disconnect)(void* context);
};
typedef struct UserClientOps UserClientOps;

struct UserClient {
    const UserClientOps* ops;
    void* context;
};
typedef struct UserClient UserClient;

#define VELDRA_CLIENT_API extern __attribute__((visibility("default")))
#endif

/* Connects to the server listening at socketPath. The application is named after the
 * program; the server gives it the identity of the connecting process (its uid and gid).
 * Statuses: STATUS_SUCCESS; STATUS_OBJECT_NAME_NOT_FOUND when nothing listens there;
 * STATUS_ACCESS_DENIED when the socket or the server refuses this process, when the server runs
 * as a user other than this process's or root (checked before anything is sent), or when
 * the socket's directory lets others replace the socket (writable by others and not sticky,
 * or owned by another user);
 * STATUS_NAME_TOO_LONG for a path that does not fit a socket address; others as the server
 * answers. Calls of one client made from several threads at once are all in flight together,
 * each matched to its reply by the request's id. */
VELDRA_CLIENT_API NTSTATUS UcConnectRemote(const char* socketPath, UserClient* client);

/* The same, naming the application (1 to 64 printable ASCII characters). */
VELDRA_CLIENT_API NTSTATUS UcConnectRemoteNamed(const char* socketPath, const char* applicationName,
                                                UserClient* client);

#endif
