// The crypto service's module loader: a module name, or an algorithm number through a fixed
// table of names, gives a new table of the module's five operations.
#include <cstring>

#include "aes/rijndael_session.h"
#include "blowfish/blowfish_session.h"
#include "cipher/session.h"
#include "des3/des3_session.h"
#include "rc4/rc4_session.h"
#include "twofish/twofish_session.h"
#include "kernel/ntddk.h"
#include "kernel_modules.h"

namespace {

struct ModuleEntry {
    PCWSTR name;
    CryptoModule table;
};

// Names are compared without regard to case; "Cobalt.dll" is known but selects no module.
const ModuleEntry kModules[] = {
    {u"Garnet.dll", {DES3::GetMaxEncryptedSize, DES3::EncryptData, DES3::DecryptData, DES3::InitSession,
                     DES3::EndSession}},
    {u"Heron.dll", {BlowFish::GetMaxEncryptedSize, BlowFish::EncryptData, BlowFish::DecryptData,
                    BlowFish::InitSession, BlowFish::EndSession}},
    {u"Quartz.dll", {Rc4::GetMaxEncryptedSize, Rc4::EncryptData, Rc4::DecryptData, Rc4::InitSession,
                     Rc4::EndSession}},
    {u"Osprey.dll", {Rijndael::GetMaxEncryptedSize, Rijndael::EncryptData, Rijndael::DecryptData,
                     Rijndael::InitSession, Rijndael::EndSession}},
    {u"Juniper.dll", {TwoFish::GetMaxEncryptedSize, TwoFish::EncryptData, TwoFish::DecryptData,
                      TwoFish::InitSession, TwoFish::EndSession}},
    {u"Ember.dll", {cipher::SameLength, PassThrough::Transform, PassThrough::Transform, PassThrough::InitSession,
                    PassThrough::EndSession}},
    {u"Linden.dll", {cipher::SameLength, Xor::Transform, Xor::Transform, Xor::InitSession, Xor::EndSession}},
};

// Algorithm numbers 0 to 7, spelled as the crypto service has always spelled them.
const PCWSTR kAlgorithmNames[8] = {
    u"Ember.dll", u"Quartz.dll", u"OSPREY.dll", u"JUNIPER.dll",
    u"HERON.dll", u"Cobalt.dll", u"Garnet.dll", u"Linden.dll",
};

}  // namespace

CryptoModule* LoadCryptoModule(PCWSTR moduleName)
{
    if (GetSecureLibraryState() != 0)
        return nullptr;
    auto* table = static_cast<CryptoModule*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CryptoModule), PoolTag("EFS2")));
    if (!table)
        return nullptr;
    std::memset(table, 0, sizeof *table);
    if (moduleName)
        for (const ModuleEntry& m : kModules)
            if (_wcsicmp(moduleName, m.name) == 0)
                *table = m.table;
    if (!CryptoModuleComplete(table)) {
        ExFreePool(table);
        return nullptr;
    }
    DbgPrint("LoadCryptoModule: %ws: %08X\n", moduleName,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)));
    return table;
}

CryptoModule* LoadModuleByAlgorithm(int32_t algorithm)
{
    auto number = static_cast<uint32_t>(algorithm);
    if (number > 7)
        return nullptr;
    return LoadCryptoModule(kAlgorithmNames[number]);
}

void FreeCryptoModule(CryptoModule* module)
{
    if (module)
        ExFreePool(module);
}
