// A program holding a disk open through the host, as a file system on an NBD export does.
#pragma once

#include <string>

#include "bytes.h"
#include "kernel/nt_file.h"
#include "veldra_remote/client.h"

struct HeldDisk {
    UserClient client{};
    UcHandle handle = 0;
    NTSTATUS opened = STATUS_UNSUCCESSFUL;  // the connection's status when it failed, else the open's
    HeldDisk(const std::string& socket, char letter)
    {
        opened = UcConnectRemote(socket.c_str(), &client);
        if (opened != STATUS_SUCCESS)
            return;
        char16_t name[] = {u'\\', u'\\', u'.', u'\\', static_cast<char16_t>(letter), u':', 0};
        opened = UcOpen(client, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &handle);
    }
    NTSTATUS Read(Bytes* data)
    {
        ULONG n = 0;
        return UcRead(client, handle, data->data(), static_cast<ULONG>(data->size()), 0, &n);
    }
    // Writes or reads all of data at offset; a short transfer is STATUS_UNSUCCESSFUL.
    NTSTATUS Transfer(bool write, Bytes* data, int64_t offset)
    {
        ULONG n = 0;
        NTSTATUS s = write ? UcWrite(client, handle, data->data(), static_cast<ULONG>(data->size()), offset, &n)
                           : UcRead(client, handle, data->data(), static_cast<ULONG>(data->size()), offset, &n);
        return s == STATUS_SUCCESS && n != data->size() ? STATUS_UNSUCCESSFUL : s;
    }
    ~HeldDisk()
    {
        if (handle)
            UcClose(client, handle);
        if (client.ops)  // connected
            UcDisconnect(client);
    }
};
