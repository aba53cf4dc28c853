// The export table seen through the dynamic linker, and the library state of a good build.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>

#include "maelis.h"
#include "maelis_exports.h"

namespace {

// Looks up the listed names in the loaded library, checks where each address lies and how many
// differ, and then calls some of the exports on known values. The lookups share one handle, which
// is opened on first use and kept open.
void* Library()
{
    // RTLD_NOLOAD loads nothing: it gives a handle only if the library is already in the process,
    // and null otherwise.
    static void* handle = dlopen("libmaelis.so.1", RTLD_NOW | RTLD_NOLOAD);
    return handle;
}

TEST(MaelisExports, EveryNameResolvesAndTheSharedPairsAreOneFunction)
{
    ASSERT_NE(Library(), nullptr);
    EXPECT_EQ(std::size(maelis_exports::kNames), 63u);
    std::set<void*> functions;
    for (const char* name : maelis_exports::kNames) {
        void* f = dlsym(Library(), name);
        EXPECT_NE(f, nullptr) << name;
        Dl_info info{};
        ASSERT_NE(dladdr(f, &info), 0) << name;
        // dlsym also searches the libraries this one depends on, so a name could be found
        // elsewhere. Opening the file that holds the address must give the same handle.
        EXPECT_EQ(dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD), Library()) << name << " is not the library's";
        functions.insert(f);
    }
    // The set keeps each address once, so the three shared pairs reduce 63 names to 60.
    EXPECT_EQ(functions.size(), 60u);
    for (const auto& [a, b] : maelis_exports::kSharedPairs)
        EXPECT_EQ(dlsym(Library(), a), dlsym(Library(), b)) << a << " / " << b;
    // Names the library must not export.
    for (const char* name : {"_Z7SHAInitP10SHAContext", "__wrap_RC4", "_ZN6cipher10SameLengthEPvj", "MAELIS_1.0"})
        EXPECT_EQ(dlsym(Library(), name), nullptr) << name;
}

TEST(MaelisExports, GoodBuildPassesItsSelfTestsAndRerunsLeaveTheState)
{
    EXPECT_EQ(GetSecureLibraryState(), 0);
    EXPECT_EQ(AreTestsPassed(), 1);
    EXPECT_EQ(AreTestsPassed(), 1);
    EXPECT_EQ(GetSecureLibraryState(), 0);
}

TEST(MaelisExports, ShaAndEngineExportsWork)
{
    SHAContext context = {};
    unsigned char digest[20];
    SHAInit(&context);
    SHAUpdate(&context, reinterpret_cast<const unsigned char*>("abc"), 3);
    SHAFinal(digest, &context);
    const unsigned char abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                   0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(memcmp(digest, abc, 20), 0);

    // FIPS-197 C.1 through the plain engine names.
    RijndaelContext rc = {};
    // Room for the largest schedule, 4 * (14 + 1) = 60 words for a 256-bit key; the 128-bit key
    // here needs 44.
    uint32_t rk[60];
    uint8_t key[16], pt[16], ct[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(i);
        pt[i] = static_cast<uint8_t>(i * 0x11);
    }
    // The result is the number of rounds, 10 for a 128-bit key, and the encryption call needs that
    // same number.
    ASSERT_EQ(rijndaelKeySetupEnc(&rc, rk, key, 128), 10);
    rijndaelEncrypt(&rc, rk, 10, pt, ct);
    const uint8_t c1[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                            0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    EXPECT_EQ(memcmp(ct, c1, 16), 0);

    BlowfishContext bf;
    ASSERT_TRUE(Blowfish_Init(&bf, reinterpret_cast<const unsigned char*>("key"), 3));
    uint32_t l = 1, r = 2;
    Blowfish_Encrypt(&bf, &l, &r);
    // Without this check, a cipher that changed nothing would pass the round trip below.
    EXPECT_FALSE(l == 1 && r == 2);
    Blowfish_Decrypt(&bf, &l, &r);
    EXPECT_EQ(l, 1u);
    EXPECT_EQ(r, 2u);
}

}  // namespace
