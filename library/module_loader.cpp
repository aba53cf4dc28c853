// The library's module loader over the exported session functions.
#include "module_loader.h"

#include <strings.h>

#include <cstdlib>

#include "base_services.h"
#include "cipher/module_names.h"
#include "library_state.h"

// The names of the pass-through and XOR modules ("Ember.dll", "Linden.dll") have no module in
// the shared table (only the crypto service has them), and "Cobalt.dll" selects no module
// anywhere: all three give null here.
extern "C" CryptoModule* LoadCryptoModule(const char* moduleName)
{
    if (GetSecureLibraryState() != maelis::kStatePassed)
        return nullptr;
    auto* table = static_cast<CryptoModule*>(std::calloc(1, sizeof(CryptoModule)));
    if (!table)
        return nullptr;
    if (moduleName)
        for (const cipher::ModuleName& m : cipher::kModuleNames)
            if (m.module && strcasecmp(moduleName, m.name) == 0)
                *table = *m.module;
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
