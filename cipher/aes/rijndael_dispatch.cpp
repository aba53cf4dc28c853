// Chooses the AES implementation once, at the first call, and lets tests force the table path.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "aes/rijndael_backend.h"
#include "aes/rijndael_path.h"

namespace {

// Null until the first choice. Later changes come only through RijndaelForceTablePath, so a
// backend pointer held across calls can become outdated.
std::atomic<const RijndaelBackend*> g_backend{nullptr};

const RijndaelBackend* HardwareOrTables()
{
    const RijndaelBackend* hardware = RijndaelAesniBackend();
    return hardware && RijndaelCpuHasAesni() ? hardware : RijndaelTableBackend();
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
    // Several threads may get here together; each computes a pick, but only the first exchange
    // against null stores one.
    const RijndaelBackend* pick = TablesRequested() ? RijndaelTableBackend() : HardwareOrTables();
    // A choice forced meanwhile by another thread wins.
    g_backend.compare_exchange_strong(chosen, pick, std::memory_order_acq_rel);
    // Read again instead of returning pick, so every racing caller gets the stored winner.
    return g_backend.load(std::memory_order_acquire);
}

void RijndaelForceTablePath(bool force)
{
    // False repeats the processor check but not the environment check, so VELDRA_AES_TABLES stops
    // counting after this call.
    g_backend.store(force ? RijndaelTableBackend() : HardwareOrTables(), std::memory_order_release);
}

bool RijndaelHardwareAvailable() { return RijndaelAesniBackend() && RijndaelCpuHasAesni(); }

bool RijndaelHardwarePathActive()
{
    const RijndaelBackend* hardware = RijndaelAesniBackend();
    // May itself trigger the first choice.
    return hardware && rijndael_backend() == hardware;
}
