// Images of the tweaked ciphers through veldractl and veldra-host processes: the default
// cipher puts the volume at 4096 and stores every sector as standard XTS of the image's key
// material and the sector's number, which OpenSSL (XTS-AES) and libgcrypt (XTS-Twofish) decode
// from the key material alone.
#include <set>

#include "image_format/image_header.h"
#include "tool_process.h"
#include "twofish_xts_reference.h"
#include "xts_reference.h"

namespace {

using veldractl::DeriveImageSecrets;
using veldractl::ImageSecrets;
using veldractl::MasterSecret;

class XtsImageTest : public HostTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The 64 bytes of key material the image's header seals, as a reader with the passphrase
    // derives them.
    ImageSecrets Secrets(const std::string& image)
    {
        Bytes bytes = ReadFileBytes(image);
        MasterSecret master{};
        int slot = 0;
        const char passphrase[] = "secret 1";
        EXPECT_EQ(veldractl::OpenMasterSecret(bytes.data(), {passphrase, 8, veldractl::SlotKind::Passphrase},
                                              veldractl::OpenOptions{}, &master, &slot),
                  veldractl::HeaderStatus::Ok);
        ImageSecrets secrets{};
        DeriveImageSecrets(master, &secrets);
        return secrets;
    }
};

TEST_P(XtsImageTest, EverySectorIsStoredAsStandardXtsAfterTheAlignedHeaderArea)
{
    const std::string cipher = GetParam();
    StartHost();
    std::string image = Image("xts.img");
    std::vector<std::string> args = {"create", image, "--size", "1M", "--passphrase-file", pass_};
    if (cipher != "aes-xts")
        args.insert(args.end(), {"--cipher", cipher});  // aes-xts is the default
    RunResult created = Tool(With(args, kFastKdf));
    ASSERT_EQ(created.exitCode, 0) << created.err;
    RunResult info = Tool({"info", image});
    EXPECT_NE(info.out.find("cipher:         " + cipher), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("volume offset:  4096 bytes"), std::string::npos) << info.out;
    // The header, its area, the volume, then the zero sector and the header's second copy.
    ASSERT_EQ(ReadFileBytes(image).size(), 4096u + (1u << 20) + 1024u);

    // The first half zeros (equal sectors), the second a pattern.
    Bytes plain(1u << 20, 0);
    Bytes pattern = Pattern(plain.size() / 2, 3);
    std::copy(pattern.begin(), pattern.end(), plain.begin() + plain.size() / 2);
    Mount(image, "K");
    EXPECT_NE(Tool({"list"}).out.find(cipher), std::string::npos);
    for (size_t at = 0; at < plain.size(); at += 128 * 1024) {
        Bytes part(plain.begin() + at, plain.begin() + at + 128 * 1024);
        ASSERT_EQ(DiskIo('K', true, &part, static_cast<int64_t>(at)), STATUS_SUCCESS);
    }
    Unmount("K");

    Bytes bytes = ReadFileBytes(image);
    EXPECT_EQ(Bytes(bytes.begin() + 512, bytes.begin() + 4096), Bytes(4096 - 512, 0)) << "the header area is free";
    Bytes stored(bytes.begin() + 4096, bytes.end() - 1024);
    ImageSecrets secrets = Secrets(image);
    Bytes decoded = cipher == "aes-xts" ? OpenSslXtsSectors(secrets.keyMaterial, 0, stored, false)
                                        : GcryptTwofishXtsSectors(secrets.keyMaterial, 0, stored, false);
    EXPECT_EQ(decoded, plain);
    // Sectors kept as strings: a set of byte vectors makes gcc 12 at -O3 warn falsely
    // (-Wstringop-overread) about the comparison it inlines.
    std::set<std::string> sectors;
    for (size_t at = 0; at < stored.size(); at += 512)
        sectors.insert(std::string(reinterpret_cast<const char*>(stored.data() + at), 512));
    EXPECT_EQ(sectors.size(), stored.size() / 512) << "equal plaintext sectors are stored unlike";

    // Mounted again, the data are still there.
    Mount(image, "L");
    Bytes back(64 * 1024);
    ASSERT_EQ(DiskIo('L', false, &back, 512 * 1024), STATUS_SUCCESS);
    EXPECT_EQ(back, Bytes(plain.begin() + 512 * 1024, plain.begin() + 576 * 1024));
    Unmount("L");
}

// An older image re-encrypted to aes-xts keeps its volume at 512 and is then stored exactly as
// a new XTS image is, from that offset.
TEST_F(XtsImageTest, AnAesImageReencryptedToXtsIsStoredAsXtsAt512)
{
    StartHost();
    std::string image = Image("old.img");
    RunResult created =
        Tool(With({"create", image, "--size", "256K", "--cipher", "aes", "--passphrase-file", pass_}, kFastKdf));
    ASSERT_EQ(created.exitCode, 0) << created.err;
    const Bytes plain = Pattern(256 * 1024, 8);
    Mount(image, "K");
    Bytes copy = plain;
    ASSERT_EQ(DiskIo('K', true, &copy, 0), STATUS_SUCCESS);
    Unmount("K");
    RunResult moved = Tool({"reencrypt", image, "--cipher", "aes-xts", "--passphrase-file", pass_});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_NE(Tool({"info", image}).out.find("volume offset:  512 bytes"), std::string::npos);
    Bytes bytes = ReadFileBytes(image);
    ASSERT_EQ(bytes.size(), 512u + plain.size() + 1024u);
    ImageSecrets secrets = Secrets(image);
    EXPECT_EQ(OpenSslXtsSectors(secrets.keyMaterial, 0, Bytes(bytes.begin() + 512, bytes.end() - 1024), false), plain);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, XtsImageTest, ::testing::Values("aes-xts", "twofish-xts"),
                         [](const auto& info) { return std::string(info.param) == "aes-xts" ? "Aes" : "Twofish"; });

}  // namespace
