// The few registry values the executive keeps: 32-bit values under a driver's service key,
// set by the program that runs the executive (as an administrator would set them) and read by
// the driver. They live until shutdown.
#include <map>

#include "internal.h"

namespace kernel_services {
namespace {

constexpr char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

std::mutex g_registryLock;
std::map<std::u16string, ULONG> g_values;  // by the full value path, upper case

std::u16string ValuePath(const std::u16string& key, PCWSTR valueName)
{
    std::u16string path = key + u'\\' + valueName;
    for (auto& c : path)
        c = RtlUpcaseUnicodeChar(c);
    return path;
}

}  // namespace

void ResetRegistry()
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    g_values.clear();
}

}  // namespace kernel_services

using namespace kernel_services;

NTSTATUS KsSetServiceParameter(PCWSTR serviceName, PCWSTR valueName, ULONG value)
{
    if (!serviceName || !*serviceName || !valueName || !*valueName)
        return STATUS_INVALID_PARAMETER;
    std::u16string key = std::u16string(kServicesKey) + serviceName + u"\\Parameters";
    std::lock_guard<std::mutex> guard(g_registryLock);
    g_values[ValuePath(key, valueName)] = value;
    return STATUS_SUCCESS;
}

NTSTATUS RtlQueryRegistryUlong(const UNICODE_STRING* keyPath, PCWSTR valueName, ULONG* value)
{
    if (!keyPath || !keyPath->Buffer || !valueName || !value)
        return STATUS_INVALID_PARAMETER;
    std::u16string key(keyPath->Buffer, keyPath->Length / sizeof(WCHAR));
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto it = g_values.find(ValuePath(key, valueName));
    if (it == g_values.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = it->second;
    return STATUS_SUCCESS;
}
