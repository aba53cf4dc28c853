// The stored form of a sector, computed independently, and how requests are cut into pieces.
#include <gmock/gmock.h>

#include "korrin_client.h"

namespace {

// Checks the exact bytes that a transform stores by computing them a second time in the test,
// without the service's own code. Random makes repeatable plaintext from a seed, and XorStoredForm
// models the cutting into 512-byte pieces, the whitening and the XOR key. The tests encrypt,
// compare with the expected bytes and mostly decrypt again to get the plaintext back. The last one
// sends the same kind of request from kernel mode.
std::vector<uint8_t> Random(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

// The XOR module's stored form, piece by piece: whiten the first 4 * (n / 4) bytes with W,
// then XOR with the key restarting at 0 in every piece.
std::vector<uint8_t> XorStoredForm(const std::vector<uint8_t>& p, const std::array<uint8_t, 512>& w,
                                   const std::array<uint8_t, 64>& k)
{
    std::vector<uint8_t> out = p;
    for (size_t start = 0; start < p.size(); start += 512) {
        size_t n = std::min<size_t>(512, p.size() - start);
        for (size_t j = 0; j < n; ++j) {
            uint8_t b = out[start + j];
            // Only whole groups of four bytes are whitened. A piece of 6 bytes has its first 4
            // whitened and the last 2 XORed with the key alone; a piece of 3 isn't whitened at
            // all.
            if (j < (n / 4) * 4)
                b ^= w[j];
            out[start + j] = b ^ k[j % 64];
        }
    }
    return out;
}

TEST_F(KorrinTest, PassThroughStoresSectorXorWhitening)
{
    auto w = Pattern<512>(30);
    uint32_t kh = CreateKey(korrin::kPassThrough, Pattern<64>(31), w);
    auto plain = Random(512, 32);
    auto data = plain;
    ASSERT_EQ(Encrypt(kh, data).status, STATUS_SUCCESS);
    for (size_t j = 0; j < 512; ++j)
        ASSERT_EQ(data[j], plain[j] ^ w[j]) << j;
    ASSERT_EQ(Decrypt(kh, data).status, STATUS_SUCCESS);
    EXPECT_EQ(data, plain);
    // Encrypting zeros gives the whitening block itself.
    std::vector<uint8_t> zeros(512, 0);
    ASSERT_EQ(Encrypt(kh, zeros).status, STATUS_SUCCESS);
    EXPECT_EQ(zeros, std::vector<uint8_t>(w.begin(), w.end()));
}

TEST_F(KorrinTest, XorPiecesAreCutAndWhitenedAsStored)
{
    auto w = Pattern<512>(33);
    auto k = Pattern<64>(34);
    uint32_t kh = CreateKey(korrin::kXor, k, w);
    k[16] = 0;  // the byte that KeyLength 16 clears
    // The lengths cover short and uneven last pieces: 515 is 512 + 3, 1000 is 512 + 488, 1537 is 3
    // * 512 + 1 and 131075 is 256 * 512 + 3.
    for (size_t length : {6u, 512u, 515u, 1000u, 1024u, 1537u, 131075u}) {
        SCOPED_TRACE(length);
        auto plain = Random(length, static_cast<uint32_t>(length));
        auto data = plain;
        ASSERT_EQ(Encrypt(kh, data).status, STATUS_SUCCESS);
        EXPECT_EQ(data, XorStoredForm(plain, w, k));
        ASSERT_EQ(Decrypt(kh, data).status, STATUS_SUCCESS);
        EXPECT_EQ(data, plain);
    }
}

TEST_F(KorrinTest, StartValueDoesNotEnterTheTransform)
{
    uint32_t kh = CreateKey(korrin::kXor, Pattern<64>(35), Pattern<512>(36));
    auto plain = Random(512, 37);
    auto a = plain, b = plain;
    ASSERT_EQ(Encrypt(kh, a, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Encrypt(kh, b, 255).status, STATUS_SUCCESS);
    EXPECT_EQ(a, b);
    // A third start value still restores the plaintext, so decryption ignores it as well.
    ASSERT_EQ(Decrypt(kh, a, 17).status, STATUS_SUCCESS);
    EXPECT_EQ(a, plain);
}

// Veldra sends its sector requests from kernel mode with a built packet: the same answers.
TEST_F(KorrinTest, KernelModeRequestsBuiltByTheExecutive)
{
    auto w = Pattern<512>(38);
    uint32_t kh = CreateKey(korrin::kPassThrough, Pattern<64>(39), w);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, korrin::kDeviceName);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    // On success this takes a reference on the file object, which the test must release once it is
    // done with the device.
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);
    std::vector<uint8_t> sector(512, 0);
    korrin::TransformRequest request{};
    std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
    request.KeyHandle = kh;
    request.Length = 512;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(korrin::kIoctlEncrypt, device, &request, 28, sector.data(), 512, FALSE,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IofCallDriver(device, irp), STATUS_SUCCESS);
    // Completion fills iosb and signals the event, so the wait has to come before iosb is read.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 28u);
    EXPECT_EQ(sector, std::vector<uint8_t>(w.begin(), w.end()));
    ObfDereferenceObject(file);
    // The I/O manager frees a packet built this way when it completes; the test must not free it
    // and checks that no packet or MDL remains.
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Irp ")).blocks, 0u);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Mdl ")).blocks, 0u);
}

}  // namespace
