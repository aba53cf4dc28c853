// The crypto service's module loader: a module name, or an algorithm number through the shared
// table of names, gives a new table of the module's five operations.
#include <cstring>

#include "cipher/module_names.h"
#include "cipher/session.h"
#include "kernel/ntddk.h"
#include "korrin/protocol.h"
#include "service_modules.h"

namespace {

constexpr CryptoModule kPassThrough = {cipher::SameLength, PassThrough::Transform, PassThrough::Transform,
                                       PassThrough::InitSession, PassThrough::EndSession};
constexpr CryptoModule kXor = {cipher::SameLength, Xor::Transform, Xor::Transform, Xor::InitSession, Xor::EndSession};

// Both only read their sessions. The XOR key repeats every 64 bytes (this service always keys
// sessions with 64 bytes), so cutting a buffer at multiples of 64 changes nothing.
constexpr cipher::ModuleTraits kPassThroughTraits = {true, 1, nullptr, nullptr};
constexpr cipher::ModuleTraits kXorTraits = {true, korrin::kKeyBytes, nullptr, nullptr};

// The module behind entry `number` of the table of names, this service's own two included.
const CryptoModule* ModuleOf(uint32_t number)
{
    if (number == korrin::kPassThrough)
        return &kPassThrough;
    if (number == korrin::kXor)
        return &kXor;
    return cipher::kModuleNames[number].module;
}

// The names are short ASCII: widened so that they compare with _wcsicmp as given.
constexpr size_t kWideName = 16;

void Widen(const char* name, char16_t (&wide)[kWideName])
{
    size_t i = 0;
    for (; name[i] && i + 1 < kWideName; ++i)
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
    wide[i] = 0;
}

}  // namespace

CryptoModule* LoadCryptoModule(PCWSTR moduleName)
{
    if (GetSecureLibraryState() != 0)
        return nullptr;
    auto* table =
        static_cast<CryptoModule*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CryptoModule), PoolTag("EFS2")));
    if (!table)
        return nullptr;
    std::memset(table, 0, sizeof *table);
    if (moduleName)
        for (uint32_t number = 0; number < cipher::kAlgorithmCount; ++number) {
            char16_t name[kWideName];
            Widen(cipher::kModuleNames[number].name, name);
            const CryptoModule* module = ModuleOf(number);
            if (module && _wcsicmp(moduleName, name) == 0)
                *table = *module;
        }
    if (!CryptoModuleComplete(table)) {
        ExFreePool(table);
        return nullptr;
    }
    DbgPrint("LoadCryptoModule: %ws: %08X\n", moduleName, static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)));
    return table;
}

CryptoModule* LoadModuleByAlgorithm(int32_t algorithm)
{
    auto number = static_cast<uint32_t>(algorithm);
    if (number >= cipher::kAlgorithmCount)
        return nullptr;
    char16_t name[kWideName];
    Widen(cipher::kModuleNames[number].numbered, name);
    return LoadCryptoModule(name);
}

cipher::ModuleTraits ModuleTraitsByAlgorithm(int32_t algorithm)
{
    auto number = static_cast<uint32_t>(algorithm);
    if (number >= cipher::kAlgorithmCount)
        return {};
    if (number == korrin::kPassThrough)
        return kPassThroughTraits;
    if (number == korrin::kXor)
        return kXorTraits;
    return cipher::kModuleNames[number].traits;
}

const TweakedModule* TweakedModuleByAlgorithm(int32_t algorithm)
{
    if (GetSecureLibraryState() != 0)
        return nullptr;
    if (algorithm == korrin::kAesXts)
        return &cipher::kXtsAes;
    if (algorithm == korrin::kTwofishXts)
        return &cipher::kXtsTwofish;
    return nullptr;
}

void FreeCryptoModule(CryptoModule* module)
{
    if (module)
        ExFreePool(module);
}
