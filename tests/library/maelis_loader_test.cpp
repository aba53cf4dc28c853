// LoadCryptoModule and UnloadCryptoModule of a good build: names, tables of the exported
// session functions, errno, and sessions through a table matching the namespace functions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.h"
#include "maelis.h"

namespace {

// Loads every module by name and checks its function table against the library's exports in two
// ways: by looking up the mangled name and by taking the address of the namespace function. Each
// ModuleCase row holds what is expected of one module, and the table and session tests walk the
// same rows. Tables come from LoadCryptoModule, are cleared by UnloadCryptoModule and are then
// released by the caller with free, in that order.
struct ModuleCase {
    const char* name;   // as requested, in a mix of cases
    const char* space;  // mangled namespace of the module's exports
    uint32_t maxFor17;
    CryptoModule exports;  // the namespace functions, as an application calls them
};

// The odd capitals show that names match without regard to case. The size for 17 bytes shows the
// rounding: it stays 17 for DES3 and Rc4, becomes 24 with BlowFish's 8-byte blocks and 32 with the
// 16-byte blocks of Rijndael and TwoFish.
const ModuleCase kModules[] = {
    {"garnet.DLL",
     "4DES3",
     17,
     {DES3::GetMaxEncryptedSize, DES3::EncryptData, DES3::DecryptData, DES3::InitSession, DES3::EndSession}},
    {"HERON.dll",
     "8BlowFish",
     24,
     {BlowFish::GetMaxEncryptedSize, BlowFish::EncryptData, BlowFish::DecryptData, BlowFish::InitSession,
      BlowFish::EndSession}},
    {"Quartz.Dll",
     "3Rc4",
     17,
     {Rc4::GetMaxEncryptedSize, Rc4::EncryptData, Rc4::DecryptData, Rc4::InitSession, Rc4::EndSession}},
    {"osprey.dll",
     "8Rijndael",
     32,
     {Rijndael::GetMaxEncryptedSize, Rijndael::EncryptData, Rijndael::DecryptData, Rijndael::InitSession,
      Rijndael::EndSession}},
    {"JuNiPeR.DlL",
     "7TwoFish",
     32,
     {TwoFish::GetMaxEncryptedSize, TwoFish::EncryptData, TwoFish::DecryptData, TwoFish::InitSession,
      TwoFish::EndSession}},
};

// Searches the symbols visible to the whole program and gives null when the name is not exported.
void* Export(const std::string& space, const char* rest) { return dlsym(RTLD_DEFAULT, ("_ZN" + space + rest).c_str()); }

TEST(MaelisLoader, TablesHoldTheExportedSessionFunctions)
{
    for (const ModuleCase& m : kModules) {
        SCOPED_TRACE(m.name);
        CryptoModule* table = LoadCryptoModule(m.name);
        ASSERT_NE(table, nullptr);
        std::string s = m.space;
        EXPECT_EQ(reinterpret_cast<void*>(table->GetMaxEncryptedSize), Export(s, "19GetMaxEncryptedSizeEPvj"));
        EXPECT_EQ(reinterpret_cast<void*>(table->EncryptData), Export(s, "11EncryptDataEPvPKhjPhPj"));
        EXPECT_EQ(reinterpret_cast<void*>(table->DecryptData), Export(s, "11DecryptDataEPvPKhjPhPj"));
        EXPECT_EQ(reinterpret_cast<void*>(table->InitSession), Export(s, "11InitSessionEPKhj"));
        EXPECT_EQ(reinterpret_cast<void*>(table->EndSession), Export(s, "10EndSessionEPv"));
        // And they are the functions an application reaches by name.
        EXPECT_EQ(table->GetMaxEncryptedSize, m.exports.GetMaxEncryptedSize);
        EXPECT_EQ(table->EncryptData, m.exports.EncryptData);
        EXPECT_EQ(table->DecryptData, m.exports.DecryptData);
        EXPECT_EQ(table->InitSession, m.exports.InitSession);
        EXPECT_EQ(table->EndSession, m.exports.EndSession);
        // RC4 applies the same keystream in both directions, and its two entries are one function.
        // The other four modules must have two different ones.
        EXPECT_EQ(table->EncryptData == table->DecryptData, std::string(m.space) == "3Rc4");
        // The size depends on the length alone here, so a null session is accepted.
        EXPECT_EQ(table->GetMaxEncryptedSize(nullptr, 17), m.maxFor17);
        EXPECT_EQ(table->GetMaxEncryptedSize(nullptr, 0), 0u);

        // A second table is kept alive while the first is unloaded, to show that clearing one does
        // not reach the other.
        CryptoModule* again = LoadCryptoModule(m.name);
        EXPECT_NE(again, table);  // every call builds a new table
        // Unloading clears the entries but does not free the memory, so the table can still be
        // read below and the caller has to free it.
        EXPECT_EQ(UnloadCryptoModule(table), table);
        EXPECT_EQ(table->GetMaxEncryptedSize, nullptr);
        EXPECT_EQ(table->EncryptData, nullptr);
        EXPECT_EQ(table->DecryptData, nullptr);
        EXPECT_EQ(table->InitSession, nullptr);
        EXPECT_EQ(table->EndSession, nullptr);
        EXPECT_NE(again->InitSession, nullptr);
        std::free(table);
        std::free(UnloadCryptoModule(again));
    }
    EXPECT_EQ(UnloadCryptoModule(nullptr), nullptr);
}

TEST(MaelisLoader, OtherNamesGiveNullAndKeepErrno)
{
    // Besides the names that have no module, these are near misses: no extension, one character
    // short, a trailing space, one character too many. The whole name has to match.
    const char* names[] = {"Linden.dll",  "Ember.dll", "Cobalt.dll",  "Garnet", "Garnet.dl",
                           "Garnet.dll ", "",          "Garnet.dllx", "Heron",  "LINDEN.DLL"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        errno = 4242;
        EXPECT_EQ(LoadCryptoModule(name), nullptr);
        EXPECT_EQ(errno, 4242);
    }
    errno = 77;
    EXPECT_EQ(LoadCryptoModule(nullptr), nullptr);
    EXPECT_EQ(errno, 77);
}

// Returns the whole buffer, including 32 spare bytes filled with 0xEE. Comparing two results
// therefore also compares whatever was written past the input length.
Bytes Transform(void (*transform)(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t*), void* session,
                const Bytes& in, uint32_t* outLength)
{
    Bytes out(in.size() + 32, 0xEE);
    transform(session, in.data(), static_cast<uint32_t>(in.size()), out.data(), outLength);
    return out;
}

TEST(MaelisLoader, SessionsThroughATableBehaveLikeTheNamespaceFunctions)
{
    // The pattern wraps at a byte: index 36 gives 255 and index 37 gives 262, which is stored as
    // 6.
    Bytes key(64);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 3);
    Bytes plain(512);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i ^ 0x5C);
    for (const ModuleCase& m : kModules) {
        SCOPED_TRACE(m.name);
        CryptoModule* table = LoadCryptoModule(m.name);
        ASSERT_NE(table, nullptr);
        void* viaTable = table->InitSession(key.data(), 64);
        void* direct = m.exports.InitSession(key.data(), 64);
        ASSERT_NE(viaTable, nullptr);
        ASSERT_NE(direct, nullptr);
        uint32_t n1 = 0, n2 = 0;
        Bytes c1 = Transform(table->EncryptData, viaTable, plain, &n1);
        Bytes c2 = Transform(m.exports.EncryptData, direct, plain, &n2);
        // 512 is a whole number of blocks for every module, so the output length equals the input
        // length.
        EXPECT_EQ(n1, 512u);
        EXPECT_EQ(n1, n2);
        EXPECT_EQ(c1, c2);
        EXPECT_NE(Bytes(c1.begin(), c1.begin() + 512), plain);
        // Decrypts in the other session what the table's session encrypted, so the two must agree
        // on the key and neither may depend on its own earlier calls.
        Bytes back = Transform(table->DecryptData, direct, Bytes(c1.begin(), c1.begin() + 512), &n1);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 512), plain);
        table->EndSession(viaTable);
        m.exports.EndSession(direct);
        // Ending a null session has to be harmless.
        table->EndSession(nullptr);
        std::free(UnloadCryptoModule(table));
    }
}

}  // namespace
