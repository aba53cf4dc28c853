// Injected faults for tests.
#include "internal.h"

namespace kernel_services {
namespace {

// Decides whether an operation should fail, from a list of rules that tests add. ShouldFail scans
// the rules in order under g_faultLock and returns the status of the first one that is due;
// g_anyFault mirrors whether the list has entries, so the usual case skips the lock.
struct Fault {
    KsFaultKind kind;
    uint32_t remaining;  // matching operations to let pass before the failing one, plus one
    ULONG tag;
    NTSTATUS status;
    bool sticky;
};

std::mutex g_faultLock;
std::vector<Fault> g_faults;
std::atomic<bool> g_anyFault{false};

}  // namespace

bool ShouldFail(KsFaultKind kind, ULONG tag, NTSTATUS* status)
{
    if (!g_anyFault.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> guard(g_faultLock);
    for (size_t i = 0; i < g_faults.size(); ++i) {
        Fault& f = g_faults[i];
        if (f.kind != kind || (f.tag != 0 && f.tag != tag))
            continue;
        // With nth 3, remaining goes 3, 2, 1 over two matches and the third match fails. A sticky
        // rule stays at 1 and fails later matches too.
        if (f.remaining > 1) {
            --f.remaining;
            continue;
        }
        *status = f.status;
        if (!f.sticky) {
            g_faults.erase(g_faults.begin() + static_cast<long>(i));
            g_anyFault = !g_faults.empty();
        }
        return true;
    }
    return false;
}

}  // namespace kernel_services

void KsInjectFault(KsFaultKind kind, uint32_t nth, ULONG tag, NTSTATUS status, bool sticky)
{
    std::lock_guard<std::mutex> guard(kernel_services::g_faultLock);
    kernel_services::g_faults.push_back({kind, nth ? nth : 1, tag, status, sticky});
    kernel_services::g_anyFault = true;
}

void KsClearFaults()
{
    std::lock_guard<std::mutex> guard(kernel_services::g_faultLock);
    kernel_services::g_faults.clear();
    kernel_services::g_anyFault = false;
}
