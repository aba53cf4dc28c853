/* A C caller of the public client header: connects, inverts a buffer through an in-direct
 * request of the test device, and disconnects. */
#include <stddef.h>
#include <string.h>

#include "veldra_remote/client.h"

_Static_assert(sizeof(UserClient) == 2 * sizeof(void*), "UserClient is two pointers");

NTSTATUS CConsumerRoundTrip(const char* socketPath, uint8_t* data, uint32_t length, uint32_t* returned);

NTSTATUS CConsumerRoundTrip(const char* socketPath, uint8_t* data, uint32_t length, uint32_t* returned)
{
    static const uint16_t name[] = {'\\', '\\', '.', '\\', 'R', 'T', 'E', 'S', 'T', 0};
    /* The test device's mirror request, METHOD_IN_DIRECT: report 2 bytes, succeed. */
    const uint32_t code = (0x22u << 16) | ((0x800u + 1) << 2) | 1u;
    uint8_t input[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    UserClient client;
    UcHandle handle = 0;
    NTSTATUS status = UcConnectRemote(socketPath, &client);
    if (status != 0)
        return status;
    status = client.ops->Open(client.context, name, 0xC0000000u, 0, &handle);
    if (status == 0) {
        status = client.ops->DeviceIoControl(client.context, handle, code, input, sizeof input, data, length, returned);
        client.ops->Close(client.context, handle);
    }
    client.ops->Disconnect(client.context);
    return status;
}
