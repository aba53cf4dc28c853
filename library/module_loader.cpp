// The library's module loader over the exported session functions.
#include "module_loader.h"

#include <strings.h>

#include <cstdlib>

#include "aes/rijndael_session.h"
#include "base_services.h"
#include "blowfish/blowfish_session.h"
#include "des3/des3_session.h"
#include "library_state.h"
#include "rc4/rc4_session.h"
#include "twofish/twofish_session.h"

namespace {

struct ModuleEntry {
    const char* name;
    CryptoModule table;
};

// The pass-through and XOR modules ("Ember.dll", "Linden.dll") exist only in the crypto
// service, and "Cobalt.dll" selects no module anywhere: all three give null here.
const ModuleEntry kModules[] = {
    {"Garnet.dll", {DES3::GetMaxEncryptedSize, DES3::EncryptData, DES3::DecryptData, DES3::InitSession,
                    DES3::EndSession}},
    {"Heron.dll", {BlowFish::GetMaxEncryptedSize, BlowFish::EncryptData, BlowFish::DecryptData,
                   BlowFish::InitSession, BlowFish::EndSession}},
    {"Quartz.dll", {Rc4::GetMaxEncryptedSize, Rc4::EncryptData, Rc4::DecryptData, Rc4::InitSession,
                    Rc4::EndSession}},
    {"Osprey.dll", {Rijndael::GetMaxEncryptedSize, Rijndael::EncryptData, Rijndael::DecryptData,
                    Rijndael::InitSession, Rijndael::EndSession}},
    {"Juniper.dll", {TwoFish::GetMaxEncryptedSize, TwoFish::EncryptData, TwoFish::DecryptData,
                     TwoFish::InitSession, TwoFish::EndSession}},
};

}  // namespace

extern "C" CryptoModule* LoadCryptoModule(const char* moduleName)
{
    if (GetSecureLibraryState() != maelis::kStatePassed)
        return nullptr;
    auto* table = static_cast<CryptoModule*>(std::calloc(1, sizeof(CryptoModule)));
    if (!table)
        return nullptr;
    if (moduleName)
        for (const ModuleEntry& m : kModules)
            if (strcasecmp(moduleName, m.name) == 0)
                *table = m.table;
    if (CryptoModuleComplete(table))
        return table;
    int lastError = maelis::LastError();
    std::free(table);
    maelis::SetLastError(lastError);
    return nullptr;
}

extern "C" CryptoModule* UnloadCryptoModule(CryptoModule* module)
{
    if (module)
        *module = CryptoModule{};
    return module;
}
