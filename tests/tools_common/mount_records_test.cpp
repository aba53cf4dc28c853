// The tool's mount records: what is saved is loaded back, broken records are not taken for
// mounts, and clearing leaves nothing behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mount_records.h"

namespace {

namespace fs = std::filesystem;

// Tests the record files kept in one directory, one file per drive letter, by saving and loading
// through the library and by planting broken files directly. Each test gets its own temporary
// base, removed afterwards. The records directory inside it is not made by SetUp, so a test has to
// prepare it or save a record before it uses WriteRaw.
class MountRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mount-records-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        dir_ = base_ + "/host.sock.mounts";
    }
    void TearDown() override { fs::remove_all(base_); }

    // The stream reports no error if the directory is missing, and the file would then simply not
    // exist.
    void WriteRaw(char letter, const std::string& content) { std::ofstream(dir_ + "/" + letter) << content; }

    std::string base_;
    std::string dir_;
};

TEST_F(MountRecords, PrepareMakesAPrivateDirectoryAndAcceptsAnExistingOne)
{
    std::string error;
    ASSERT_TRUE(vtools::PrepareMountRecords(dir_, &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    // The mask keeps the permission bits only: the owner has full access, group and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(vtools::PrepareMountRecords(dir_, &error)) << error;
}

TEST_F(MountRecords, PrepareRefusesAPlainFileInTheWay)
{
    std::ofstream(dir_) << "not a directory";
    std::string error;
    EXPECT_FALSE(vtools::PrepareMountRecords(dir_, &error));
    EXPECT_NE(error.find(dir_), std::string::npos) << error;
}

TEST_F(MountRecords, SavedRecordsLoadBackFieldForField)
{
    std::string error;
    // The values are chosen for what a text format may lose: spaces in a path, a handle with its
    // top bit set, a negative algorithm and the raw flag.
    const vtools::MountRecord saved[] = {
        {'E', "/images/with space/e.img", 2, 0xDEADBEEF, false},
        {'Y', "/y.img", -1, 1, true},
    };
    for (const auto& r : saved)
        ASSERT_TRUE(vtools::SaveMountRecord(dir_, r, &error)) << error;
    auto all = vtools::LoadMountRecords(dir_);
    ASSERT_EQ(all.size(), 2u);
    // Comparing by index also requires the records to come back with E before Y.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].letter, saved[i].letter);
        EXPECT_EQ(all[i].image, saved[i].image);
        EXPECT_EQ(all[i].algorithm, saved[i].algorithm);
        EXPECT_EQ(all[i].keyHandle, saved[i].keyHandle);
        EXPECT_EQ(all[i].raw, saved[i].raw);
    }
    // No file under the .new name may remain beside the finished record.
    EXPECT_FALSE(fs::exists(dir_ + "/E.new"));
}

TEST_F(MountRecords, BrokenRecordsAreNotMounts)
{
    std::string error;
    ASSERT_TRUE(vtools::PrepareMountRecords(dir_, &error)) << error;
    WriteRaw('F', "");
    WriteRaw('G', "0000000A 2 0\n");    // no image line
    WriteRaw('H', "zz 2 0\n/h.img\n");  // key handle not hexadecimal
    WriteRaw('I', "0000000A 2 0\n\n");  // empty image
    vtools::MountRecord r;
    // J has no file at all, so a missing record is refused just like a broken one.
    for (char letter : {'F', 'G', 'H', 'I', 'J'})
        EXPECT_FALSE(vtools::LoadMountRecord(dir_, letter, &r)) << letter;
    EXPECT_TRUE(vtools::LoadMountRecords(dir_).empty());
}

TEST_F(MountRecords, DeleteAndClearLeaveNothingBehind)
{
    std::string error;
    ASSERT_TRUE(vtools::SaveMountRecord(dir_, {'D', "/d.img", 0, 5, false}, &error)) << error;
    ASSERT_TRUE(vtools::SaveMountRecord(dir_, {'K', "/k.img", 0, 6, false}, &error)) << error;
    WriteRaw('M', "half written");
    // This name is no single letter, yet clearing has to remove it too, or the directory would not
    // be empty below.
    std::ofstream(dir_ + "/M.new") << "left by a crash";
    vtools::DeleteMountRecord(dir_, 'D');
    vtools::MountRecord r;
    EXPECT_FALSE(vtools::LoadMountRecord(dir_, 'D', &r));
    EXPECT_TRUE(vtools::LoadMountRecord(dir_, 'K', &r));

    // With false the directory itself stays, ready for further records; with true it goes as well.
    vtools::ClearMountRecords(dir_, false);
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_TRUE(fs::is_empty(dir_));
    vtools::ClearMountRecords(dir_, true);
    EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
