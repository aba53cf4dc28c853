#include "take_down.h"

#include "driver_requests.h"

namespace veldrahost {

int DeleteAllDisks(const UserClient& client)
{
    int deleted = 0;
    UcHandle control = 0;
    if (NT_SUCCESS(tools_common::OpenDiskControl(client, tools_common::kControlRetryMs, &control))) {
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            tools_common::RemoveLetter(client, control, letter);
        // Letters of removed disks are still found by delete; repeat until none is left.
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            while (NT_SUCCESS(tools_common::DeleteDisk(client, control, letter)))
                ++deleted;
        UcClose(client, control);
    }
    return deleted;
}

}  // namespace veldrahost
