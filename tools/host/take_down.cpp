#include "take_down.h"

#include "driver_requests.h"
#include "mount_records.h"

namespace veldrahost {

int TakeDownAll(const UserClient& client, const std::string& recordDir, int* keys)
{
    *keys = 0;
    int deleted = 0;
    UcHandle control = 0;
    if (NT_SUCCESS(vtools::OpenDiskControl(client, vtools::kControlRetryMs, &control))) {
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            vtools::RemoveLetter(client, control, letter);
        // Letters of removed disks are still found by delete; repeat until none is left.
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            while (NT_SUCCESS(vtools::DeleteDisk(client, control, letter)))
                ++deleted;
        UcClose(client, control);
    }
    UcHandle crypto = 0;
    if (NT_SUCCESS(vtools::OpenCryptoService(client, &crypto))) {
        for (const vtools::MountRecord& r : vtools::LoadMountRecords(recordDir))
            if (NT_SUCCESS(vtools::FreeKey(client, crypto, r.keyHandle)))
                ++*keys;
        UcClose(client, crypto);
    }
    vtools::ClearMountRecords(recordDir, false);
    return deleted;
}

}  // namespace veldrahost
