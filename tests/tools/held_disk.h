// A program holding a disk open through the host, as a file system on an NBD export does.
#pragma once

#include <string>

#include "bytes.h"
#include "kernel/nt_file.h"
#include "veldra_remote/client.h"

struct HeldDisk {
    UserClient client{};
    UcHandle handle = 0;
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    HeldDisk(const std::string& socket, char letter)
    {
        if (UcConnectRemote(socket.c_str(), &client) != STATUS_SUCCESS)
            return;
        char16_t name[] = {u'\\', u'\\', u'.', u'\\', static_cast<char16_t>(letter), u':', 0};
        opened = UcOpen(client, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &handle);
    }
    NTSTATUS Read(Bytes* data)
    {
        ULONG n = 0;
        return UcRead(client, handle, data->data(), static_cast<ULONG>(data->size()), 0, &n);
    }
    ~HeldDisk()
    {
        if (handle)
            UcClose(client, handle);
        UcDisconnect(client);
    }
};
