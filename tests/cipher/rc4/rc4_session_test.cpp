// Rc4 session: the published keystreams, agreement with nettle's independent ARCFOUR, calls that
// restart the keystream, long keys, and the key copy's life.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <nettle/arcfour.h>
#include <openssl/rc4.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bytes.h"
#include "cipher/module.h"
#include "des3/des3_session.h"
#include "rc4/rc4_session.h"
#include "test_platform.h"

namespace {

// One published check: a key in hex, how many keystream bytes to skip, and the 16 bytes expected
// after them. The stream is upper-case hex because it is compared as text with the result of
// HexUpper.
struct KeystreamVector {
    const char* key;
    uint32_t offset;
    const char* stream;  // 16 bytes at offset
};

// RFC 6229 test vectors.
const KeystreamVector kRfc6229[] = {
    {"0102030405", 0, "B2396305F03DC027CCC3524A0A1118A8"},
    {"0102030405", 16, "6982944F18FC82D589C403A47A0D0919"},
    {"0102030405", 240, "28CB1132C96CE286421DCAADB8B69EAE"},
    {"0102030405", 256, "1CFCF62B03EDDB641D77DFCF7F8D8C93"},
    {"0102030405060708", 0, "97AB8A1BF0AFB96132F2F67258DA15A8"},
    {"0102030405060708", 16, "8263EFDB45C4A18684EF87E6B19E5B09"},
    {"0102030405060708090A0B0C0D0E0F10", 0, "9AC7CC9A609D1EF7B2932899CDE41B97"},
    {"0102030405060708090A0B0C0D0E0F10", 16, "5248C4959014126A6E8A84F11D1A9E1C"},
};

// Runs one whole call and returns the output. The length starts at 12345, so a call that fails to
// store the output length is caught even when the bytes are right. EncryptData is used for both
// directions, which works because RC4 only XORs a keystream into the data.
std::vector<unsigned char> Transform(void* session, const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> out(in.size());
    uint32_t length = 12345;
    Rc4::EncryptData(session, in.data(), static_cast<uint32_t>(in.size()), out.data(), &length);
    EXPECT_EQ(length, in.size());
    return out;
}

// Creates a session that the caller must hand to EndSession. The check is EXPECT and not ASSERT
// because gtest's ASSERT macros can only be used in functions returning void.
void* Open(const std::vector<unsigned char>& key)
{
    void* s = Rc4::InitSession(key.data(), static_cast<uint32_t>(key.size()));
    EXPECT_NE(s, nullptr);
    return s;
}

TEST(Rc4Session, PublishedKeystreamsFromRfc6229)
{
    for (const auto& v : kRfc6229) {
        SCOPED_TRACE(std::string(v.key) + " @" + std::to_string(v.offset));
        void* session = Open(FromHex(v.key));
        // XOR with zeros leaves the bare keystream. The session cannot start at an offset, so the
        // stream is produced from its beginning and the front is skipped: for offset 240, 256
        // bytes are made and the last 16 compared.
        std::vector<unsigned char> stream = Transform(session, std::vector<unsigned char>(v.offset + 16, 0));
        EXPECT_EQ(HexUpper(stream.data() + v.offset, 16), v.stream);
        Rc4::EndSession(session);
    }
}

TEST(Rc4Session, AgreesWithNettleArcfourFromAFreshStateOnEveryCall)
{
    // The fixed seed makes a failing key and message come back on the next run.
    std::mt19937 random(6229);
    // The lengths run from a single byte repeated through the whole key schedule up to 256 bytes,
    // where each schedule step has a key byte of its own.
    for (size_t keyLength : {1u, 5u, 16u, 64u, 255u, 256u}) {
        SCOPED_TRACE(keyLength);
        std::vector<unsigned char> key(keyLength), data(512);
        for (auto& b : key)
            b = static_cast<unsigned char>(random());
        for (auto& b : data)
            b = static_cast<unsigned char>(random());
        void* session = Open(key);
        for (int call = 0; call < 3; ++call) {
            // The nettle context is keyed anew for each call, so the expected bytes come from
            // keystream position 0 every time. A session that carried its state on would pass call
            // 0 and fail call 1.
            arcfour_ctx theirs;
            arcfour_set_key(&theirs, key.size(), key.data());
            std::vector<unsigned char> expected(data.size());
            arcfour_crypt(&theirs, data.size(), expected.data(), data.data());
            ASSERT_EQ(Transform(session, data), expected) << "call " << call;
        }
        Rc4::EndSession(session);
    }
}

TEST(Rc4Session, EachCallIsItsOwnInverseAndSessionsWithTheSameKeyAgree)
{
    const std::vector<unsigned char> key = FromHex("00FF10EE20DD30CC");
    const std::vector<unsigned char> plain = FromHex("48656C6C6F2C20736563746F7220300A00000000DEADBEEF");
    void* a = Open(key);
    void* b = Open(key);

    std::vector<unsigned char> buffer = plain;
    uint32_t length = 0;
    // Input and output are the same buffer, so this also covers work in place.
    Rc4::EncryptData(a, buffer.data(), static_cast<uint32_t>(buffer.size()), buffer.data(), &length);
    const std::vector<unsigned char> cipher = buffer;
    EXPECT_NE(cipher, plain);
    Transform(a, plain);  // unrelated calls leave nothing behind
    Transform(b, cipher);
    // Session b has already processed other data, yet it must undo what session a produced: the
    // result may depend on the key alone, not on the session or its earlier calls.
    Rc4::DecryptData(b, buffer.data(), static_cast<uint32_t>(buffer.size()), buffer.data(), &length);
    EXPECT_EQ(buffer, plain);
    EXPECT_EQ(Transform(a, plain), cipher);

    Rc4::EndSession(a);
    Rc4::EndSession(b);
}

TEST(Rc4Session, KeysAreBoundedByTheirLengthAndOnlyTheFirst256BytesMatter)
{
    std::vector<unsigned char> key(300);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 37 + 11);
    const std::vector<unsigned char> data(256, 0x5A);

    void* full = Open(key);
    std::vector<unsigned char> first256(key.begin(), key.begin() + 256);
    void* cut = Open(first256);
    // The RC4 key schedule takes 256 steps, and step i reads key byte i mod length. With a length
    // of 300 or 256 that index is simply i, from 0 to 255, so both sessions build the same state.
    EXPECT_EQ(Transform(full, data), Transform(cut, data));

    // OpenSSL given the whole 300 bytes agrees as well.
    RC4_KEY state;
    RC4_set_key(&state, 300, key.data());
    std::vector<unsigned char> expected(data.size());
    RC4(&state, data.size(), data.data(), expected.data());
    EXPECT_EQ(Transform(full, data), expected);

    std::vector<unsigned char> tailChanged = key, byte255Changed = key;
    // Index 299 lies past the last schedule step and cannot matter, while index 255 is read by
    // that very last step. The pair pins the limit from both sides.
    tailChanged[299] ^= 1;
    byte255Changed[255] ^= 1;
    void* tail = Open(tailChanged);
    void* inside = Open(byte255Changed);
    EXPECT_EQ(Transform(tail, data), Transform(full, data));
    EXPECT_NE(Transform(inside, data), Transform(full, data));

    // A zero byte is an ordinary key byte.
    void* one = Open({0x00});
    // If the key ended at its first zero byte, these two would be equal. With explicit lengths the
    // schedule sees 0, 0, 0 and so on for one, and 0, 1, 0, 1 for the other.
    void* two = Open({0x00, 0x01});
    EXPECT_NE(Transform(one, data), Transform(two, data));

    for (void* s : {full, cut, tail, inside, one, two})
        Rc4::EndSession(s);
}

TEST(Rc4Session, ZeroLengthWritesNothing)
{
    void* session = Open({1, 2, 3});
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // A nonzero start value shows that the length is really set to 0 and not just left alone.
    uint32_t length = 7;
    Rc4::EncryptData(session, out, 0, out, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], 0xEE);
    Rc4::EndSession(session);
}

TEST(Rc4Session, KeyCopyIsPrivateAndWipedAtTheEnd)
{
    test_platform::Reset();
    std::vector<unsigned char> key = FromHex("0102030405");
    void* session = Open(key);
    // One block is the session record, the other its copy of the key. Reset does not forget live
    // blocks, so this count also needs every session opened earlier in the process to have been
    // ended.
    ASSERT_EQ(test_platform::LiveBlocks(), 2u);
    auto* record = static_cast<Rc4::Session*>(session);
    EXPECT_NE(record->key, key.data());
    EXPECT_EQ(test_platform::LiveSize(record->key), 5u);
    EXPECT_EQ(record->keyLength, 5u);

    std::vector<unsigned char> before = Transform(session, std::vector<unsigned char>(16, 0));
    // The vector keeps its size, so its storage is overwritten in place. A session that had kept
    // the caller's pointer would now work with five zero bytes.
    key.assign(5, 0);  // the caller's key may go away
    EXPECT_EQ(Transform(session, std::vector<unsigned char>(16, 0)), before);
    EXPECT_EQ(HexUpper(before), "B2396305F03DC027CCC3524A0A1118A8");
    EXPECT_EQ(test_platform::Allocations(), 2u);  // no memory per call

    // The pointer is saved first because the record that holds it is gone after EndSession.
    const void* keyCopy = record->key;
    Rc4::EndSession(session);
    const auto& released = test_platform::Released();
    ASSERT_EQ(released.size(), 2u);
    // The key copy has to go before the record, since the record holds the only pointer to it. The
    // snapshot taken at release shows the bytes were overwritten with 0xBA before the memory was
    // given back.
    EXPECT_EQ(released[0].address, keyCopy);
    EXPECT_TRUE(test_platform::AllBytes(released[0].bytes, 0xBA));
    EXPECT_EQ(released[1].address, session);
    EXPECT_EQ(test_platform::LiveBlocks(), 0u);

    // Ending a null session is allowed and releases nothing, so the count stays at 2.
    Rc4::EndSession(nullptr);
    EXPECT_EQ(test_platform::Released().size(), 2u);
}

TEST(Rc4Session, InitSessionRefusals)
{
    const unsigned char key[4] = {1, 2, 3, 4};
    test_platform::Reset();
    EXPECT_EQ(Rc4::InitSession(key, 0), nullptr);
    // An empty key is turned away before memory is requested, so there is nothing to undo.
    EXPECT_EQ(test_platform::Allocations(), 0u);
    // Round 1 fails the first allocation and round 2 the second. In round 2 one block already
    // exists, and InitSession must release it before returning null.
    for (int failing = 1; failing <= 2; ++failing) {
        SCOPED_TRACE(failing);
        test_platform::Reset();
        test_platform::FailAllocation(failing);
        EXPECT_EQ(Rc4::InitSession(key, 4), nullptr);
        EXPECT_EQ(test_platform::LiveBlocks(), 0u);
    }
}

TEST(Rc4Session, ModuleEntriesShareOneTransformAndTheLengthRule)
{
    // The members are filled by position, so this list must follow the order in which CryptoModule
    // declares them.
    CryptoModule module{Rc4::GetMaxEncryptedSize, Rc4::EncryptData, Rc4::DecryptData, Rc4::InitSession,
                        Rc4::EndSession};
    EXPECT_TRUE(CryptoModuleComplete(&module));
    // These compare function addresses, not behaviour: one function serves both directions, and
    // RC4 uses the very same size function as DES3. Output is as long as input, so even 0xFFFFFFFF
    // comes back unchanged with nothing to wrap.
    EXPECT_EQ(module.EncryptData, module.DecryptData);
    EXPECT_EQ(Rc4::GetMaxEncryptedSize, DES3::GetMaxEncryptedSize);
    for (uint32_t n : {0u, 1u, 17u, 512u, 0xFFFFFFFFu})
        EXPECT_EQ(module.GetMaxEncryptedSize(nullptr, n), n);
}

}  // namespace
