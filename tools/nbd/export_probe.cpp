/*
 * Lists the host's disk letters over one remote client held just for the call; if connecting
 * fails, *letters stays untouched.
 */
#include "export_probe.h"

#include "disk_connection.h"
#include "disk_probe.h"
#include "veldra_remote/client.h"

namespace nbd_plugin {

int ListDiskLetters(const std::string& socketPath, std::string* letters, std::string* why)
{
    UserClient client{};
    if (int error = ConnectHost(socketPath, &client, why))
        return error;
    *letters = tools_common::DiskLetters(client);
    UcDisconnect(client);
    return 0;
}

}  // namespace nbd_plugin
