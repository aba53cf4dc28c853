// Chooses the AES implementation once, at the first call, and lets tests force the table path.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "aes/rijndael_backend.h"
#include "aes/rijndael_path.h"

namespace {

// Keeps the process-wide choice of AES backend in one atomic pointer, null until the first
// rijndael_backend call fills it. The environment variable is read for that first choice alone;
// rijndael_forceTablePath replaces the pointer at any time, and its automatic choice looks at the
// processor without reading the variable again.
std::atomic<const RijndaelBackend*> g_backend{nullptr};

const RijndaelBackend* HardwareOrTables()
{
    const RijndaelBackend* hardware = rijndael_aesniBackend();
    return hardware && rijndael_cpuHasAesni() ? hardware : rijndael_tableBackend();
}

bool TablesRequested()
{
    const char* value = std::getenv("VELDRA_AES_TABLES");
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace

const RijndaelBackend* rijndael_backend()
{
    const RijndaelBackend* chosen = g_backend.load(std::memory_order_acquire);
    if (chosen)
        return chosen;
    const RijndaelBackend* pick = TablesRequested() ? rijndael_tableBackend() : HardwareOrTables();
    // A choice forced meanwhile by another thread wins.
    g_backend.compare_exchange_strong(chosen, pick, std::memory_order_acq_rel);
    // Loaded again because pick is not stored when the exchange fails; the pointer then holds the
    // other thread's choice.
    return g_backend.load(std::memory_order_acquire);
}

void rijndael_forceTablePath(bool force)
{
    g_backend.store(force ? rijndael_tableBackend() : HardwareOrTables(), std::memory_order_release);
}

bool rijndael_hardwareAvailable() { return rijndael_aesniBackend() && rijndael_cpuHasAesni(); }

bool rijndael_hardwarePathActive()
{
    const RijndaelBackend* hardware = rijndael_aesniBackend();
    return hardware && rijndael_backend() == hardware;
}
