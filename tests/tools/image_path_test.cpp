// Host paths as the disk driver names them, at the limit of 247 characters.
#include <gtest/gtest.h>

#include "image/image_path.h"

namespace {

TEST(ImagePathTest, NamesPathsUnderZAndRefusesWhatDoesNotFit)
{
    std::u16string dos;
    std::string error;
    ASSERT_TRUE(veldractl::ExecutiveImagePath("/tmp/a b/é.img", &dos, &error)) << error;
    EXPECT_EQ(dos, u"Z:\\tmp\\a b\\é.img");

    // "Z:" and "/" then n characters: 247 fit, 248 do not.
    std::string fits = "/" + std::string(244, 'x');
    ASSERT_TRUE(veldractl::ExecutiveImagePath(fits, &dos, &error)) << error;
    EXPECT_EQ(dos.size(), 247u);
    EXPECT_FALSE(veldractl::ExecutiveImagePath(fits + "x", &dos, &error));
    EXPECT_NE(error.find("248 characters"), std::string::npos) << error;

    // Characters outside the BMP take two UTF-16 units, as the driver counts them.
    std::string astral = "/" + std::string(243, 'x') + "\xF0\x9F\x94\x91";
    EXPECT_FALSE(veldractl::ExecutiveImagePath(astral, &dos, &error));

    struct Bad {
        const char* path;
        const char* message;
    } bad[] = {
        {"relative.img", "not absolute"},
        {"/tmp/back\\slash.img", "backslash"},
        {"/tmp/\xC3", "UTF-8"},
        {"/tmp/\xFF.img", "UTF-8"},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(veldractl::ExecutiveImagePath(b.path, &dos, &error)) << b.path;
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
}

TEST(ImagePathTest, AbsolutePathsResolveTheDirectoryOnly)
{
    std::string absolute, error;
    ASSERT_TRUE(veldractl::AbsoluteImagePath("/tmp/../tmp/new.img", &absolute, &error)) << error;
    EXPECT_EQ(absolute, "/tmp/new.img");
    EXPECT_FALSE(veldractl::AbsoluteImagePath("/no/such/dir/x.img", &absolute, &error));
    EXPECT_FALSE(veldractl::AbsoluteImagePath("/tmp/", &absolute, &error));
}

}  // namespace
