// Test builds of the library whose SHA-1, Triple DES or AES-256 self-test engine gives a wrong
// answer: the state is 1 from the start, every module request fails, and the session, SHA-1
// and generator exports still work.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens each faulty build with dlopen and checks that its failed self-test closes the module
// loader but leaves sessions and the generator working. The functions under test come from that
// build's own handle by exported name, so the function types declared here have to agree with the
// real signatures. Within one loaded copy the test reads the state, asks for modules, runs a round
// trip through five session namespaces and then draws two random values.
const char* const kFaultLibraries[] = {MAELIS_FAULT_LIBRARIES};

// Owns one dlopen handle, so pointers obtained from Get are dead once the object goes out of
// scope. RTLD_LOCAL keeps each build's symbols out of the global scope, because all of these
// builds export the same names.
struct Library {
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }
    // A missing name comes back as null, which is why the test asserts on each pointer before
    // calling it. The cast is unchecked.
    template <typename F>
    F Get(const char* name) const
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void* handle;
};

using StateFn = int (*)();
using TestsFn = uint8_t (*)();
using LoadFn = void* (*)(const char*);
using InitFn = void* (*)(const unsigned char*, uint32_t);
using TransformFn = void (*)(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t*);
using EndFn = void (*)(void*);
using RndFn = uint64_t (*)();

TEST(MaelisFaultyBuild, FailedSelfTestRefusesEveryModuleAndNothingElse)
{
    for (const char* path : kFaultLibraries) {
        SCOPED_TRACE(path);
        Library lib(path);
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        auto state = lib.Get<StateFn>("_Z21GetSecureLibraryStatev");
        auto tests = lib.Get<TestsFn>("AreTestsPassed");
        auto load = lib.Get<LoadFn>("LoadCryptoModule");
        ASSERT_TRUE(state && tests && load);

        EXPECT_EQ(state(), 1);
        EXPECT_EQ(tests(), 0);
        // Read again because asking for the test result must not move the state away from 1.
        EXPECT_EQ(state(), 1);

        for (const char* name : {"Garnet.dll", "GARNET.DLL", "Heron.dll", "Quartz.dll", "Osprey.dll", "Juniper.dll",
                                 "Linden.dll", "Ember.dll", "Cobalt.dll"}) {
            // An arbitrary marker: a refused request has to leave errno exactly as the caller had
            // it.
            errno = 555;
            EXPECT_EQ(load(name), nullptr) << name;
            EXPECT_EQ(errno, 555) << name;
        }

        // The sessions do not look at the state.
        for (const char* space : {"4DES3", "8BlowFish", "3Rc4", "8Rijndael", "7TwoFish"}) {
            SCOPED_TRACE(space);
            std::string s = space;
            // Each name carries its length as the Itanium mangling needs, so "4DES3" gives
            // _ZN4DES311InitSessionEPKhj, which is DES3::InitSession(const unsigned char*,
            // unsigned int).
            auto init = lib.Get<InitFn>(("_ZN" + s + "11InitSessionEPKhj").c_str());
            auto encrypt = lib.Get<TransformFn>(("_ZN" + s + "11EncryptDataEPvPKhjPhPj").c_str());
            auto decrypt = lib.Get<TransformFn>(("_ZN" + s + "11DecryptDataEPvPKhjPhPj").c_str());
            auto end = lib.Get<EndFn>(("_ZN" + s + "10EndSessionEPv").c_str());
            ASSERT_TRUE(init && encrypt && decrypt && end);
            const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            void* session = init(key, sizeof key);
            ASSERT_NE(session, nullptr);
            // 96 is a multiple of both 8 and 16, so no block cipher has to round the length up.
            std::vector<unsigned char> plain(96, 0x42), data(96);
            uint32_t n = 0;
            encrypt(session, plain.data(), 96, data.data(), &n);
            EXPECT_EQ(n, 96u);
            EXPECT_NE(data, plain);
            // Decrypts in place, with the same buffer as input and output.
            decrypt(session, data.data(), 96, data.data(), &n);
            EXPECT_EQ(data, plain);
            end(session);
        }
        auto rnd = lib.Get<RndFn>("Rnd");
        ASSERT_NE(rnd, nullptr);
        EXPECT_NE(rnd(), rnd());
    }
}

}  // namespace
