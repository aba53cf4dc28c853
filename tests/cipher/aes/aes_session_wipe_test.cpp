// Runs the session over a recording memory seam (instead of the library's heap seam) to see what
// EndSession leaves in the memory it releases and how the session behaves when memory is short.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "aes/rijndael_session.h"
#include "cipher/platform.h"

namespace {

// The live map remembers each block's size, which SessionFree needs to copy the contents, and an
// empty map shows that nothing leaked.
struct Recorder {
    bool failAllocations = false;
    int allocations = 0;
    std::map<void*, uint32_t> live;
    std::vector<unsigned char> lastReleased;
};
Recorder g_recorder;

}  // namespace

namespace cipher {

void* SessionAlloc(uint32_t size)
{
    // A refused request returns before the counter, so allocations counts successful ones only.
    if (g_recorder.failAllocations)
        return nullptr;
    ++g_recorder.allocations;
    void* block = std::malloc(size);
    std::memset(block, 0x5C, size);  // uncleared memory, as the library's heap gives it
    g_recorder.live[block] = size;
    return block;
}

void SessionFree(void* block)
{
    if (!block)
        return;
    auto* bytes = static_cast<unsigned char*>(block);
    // The contents are copied before free, since they may not be read afterwards. The at() call
    // throws for a block that is not live, which exposes a double release.
    g_recorder.lastReleased.assign(bytes, bytes + g_recorder.live.at(block));
    g_recorder.live.erase(block);
    std::free(block);
}

}  // namespace cipher

namespace {

TEST(AesSessionMemory, EndSessionWipesKeysAndCipherButNotTheContext)
{
    // The recorder is global, so each test that opens a session starts by clearing what an earlier
    // one left.
    g_recorder = {};
    const unsigned char key[] = "secret";
    void* session = Rijndael::InitSession(key, 6);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(g_recorder.allocations, 1);

    unsigned char sector[512] = {};
    uint32_t n = 0;
    Rijndael::EncryptData(session, sector, 512, sector, &n);
    Rijndael::DecryptData(session, sector, 512, sector, &n);
    EXPECT_EQ(g_recorder.allocations, 1);  // transforms allocate nothing

    Rijndael::EndSession(session);
    EXPECT_TRUE(g_recorder.live.empty());
    const auto& released = g_recorder.lastReleased;
    ASSERT_EQ(released.size(), sizeof(RijndaelSession));
    const size_t contextAt = offsetof(RijndaelSession, context);
    // Covers one unbroken run from offset 0 to the end of the cipher state, gaps between members
    // included. This relies on the member order checked in SessionRecordLayout.
    for (size_t i = 0; i < offsetof(RijndaelSession, cipher) + sizeof(RijndaelCipher); ++i)
        ASSERT_EQ(released[i], 0xBA) << "byte " << i;
    // 0x5C is the fill from SessionAlloc, so its survival shows that opening, using and closing
    // the session wrote nothing to the context.
    for (size_t i = contextAt; i < contextAt + sizeof(RijndaelContext); ++i)
        ASSERT_EQ(released[i], 0x5C) << "context byte " << i;
}

TEST(AesSessionMemory, InitSessionFailsCleanlyWhenMemoryIsShort)
{
    g_recorder = {};
    g_recorder.failAllocations = true;
    const unsigned char key[] = {1, 2, 3};
    EXPECT_EQ(Rijndael::InitSession(key, 3), nullptr);
    EXPECT_TRUE(g_recorder.live.empty());
    g_recorder.failAllocations = false;
}

TEST(AesSessionMemory, SessionRecordLayout)
{
    // The keys and cipher state must come before the context, or the wipe test's single run would
    // include context bytes.
    EXPECT_EQ(offsetof(RijndaelSession, encryptKey), 0u);
    EXPECT_LT(offsetof(RijndaelSession, encryptKey), offsetof(RijndaelSession, decryptKey));
    EXPECT_LT(offsetof(RijndaelSession, decryptKey), offsetof(RijndaelSession, cipher));
    EXPECT_LT(offsetof(RijndaelSession, cipher), offsetof(RijndaelSession, context));
    EXPECT_EQ(sizeof(RijndaelContext), 40u);
    EXPECT_EQ(sizeof(RijndaelKey::keyText), 65u);
    // 240 bytes hold the fifteen 16-byte round keys of AES-256, the longest schedule.
    EXPECT_EQ(sizeof(RijndaelKey::roundKeys), 240u);
    EXPECT_EQ(sizeof(RijndaelCipher), 17u);
}

}  // namespace
