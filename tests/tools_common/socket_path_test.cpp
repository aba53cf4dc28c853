// Where the host listens when no socket is named.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "socket_path.h"

namespace {

TEST(SocketPath, RootGetsRunAndUsersAFolderOfTheirOwn)
{
    char pattern[] = "/tmp/veldra-run-user-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string runUser = pattern;
    const uid_t user = 4242;
    // A runtime folder of the user's own, one of another user's and one others may enter.
    const std::string own = runUser + "/4242", shared = runUser + "/4343", foreign = runUser + "/4444";
    for (const std::string& dir : {own, shared, foreign})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    const bool canChown = chown(own.c_str(), 4242, 4242) == 0 && chown(shared.c_str(), 4343, 4343) == 0 &&
                          chmod(shared.c_str(), 0755) == 0 && chown(foreign.c_str(), 1, 1) == 0;
    struct Case {
        uid_t uid;
        const char* runtimeDir;
        std::string expected;
    } cases[] = {
        {0, nullptr, "/run/veldra/host.sock"},
        {0, "/run/user/0", "/run/veldra/host.sock"},
        {user, "/home/u/rt", "/home/u/rt/veldra/host.sock"},
        // Unset, empty or relative: the user's runtime folder under runUser...
        {user, nullptr, canChown ? own + "/veldra/host.sock" : "/tmp/veldra-4242/host.sock"},
        {user, "", canChown ? own + "/veldra/host.sock" : "/tmp/veldra-4242/host.sock"},
        {user, "relative/dir", canChown ? own + "/veldra/host.sock" : "/tmp/veldra-4242/host.sock"},
        // ...but not one that others may enter, nor one of another user, nor a missing one.
        {4343, nullptr, "/tmp/veldra-4343/host.sock"},
        {4444, nullptr, "/tmp/veldra-4444/host.sock"},
        {4545, nullptr, "/tmp/veldra-4545/host.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " " + (c.runtimeDir ? c.runtimeDir : "(unset)"));
        EXPECT_EQ(tools_common::DefaultSocketPathFor(c.uid, c.runtimeDir, runUser), c.expected);
    }
    std::filesystem::remove_all(runUser);
}

// /tmp/veldra-UID made first by another user: the user's own private /tmp/veldra-UID-XXXXXX is
// found again (the first by name of those that are the user's and private); without one, only
// the user itself would make one, so for another uid the fixed name stays (and is refused when
// used).
TEST(SocketPath, AFallbackFolderSomeoneElseMadeFirstIsPassedOver)
{
    char pattern[] = "/tmp/veldra-tmp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string tmp = pattern;
    struct Folder {
        std::string name;
        uid_t owner;
        mode_t mode;
    } folders[] = {
        {"veldra-4646", 4343, 0700},        {"veldra-4646-aaaaaa", 4646, 0755}, {"veldra-4646-bbbbbb", 4646, 0700},
        {"veldra-4646-cccccc", 4646, 0700}, {"veldra-4646-000000", 4343, 0700}, {"veldra-4747", 4343, 0700},
    };
    for (const Folder& f : folders) {
        std::string path = tmp + "/" + f.name;
        ASSERT_EQ(mkdir(path.c_str(), f.mode), 0) << path;
        chmod(path.c_str(), f.mode);
        if (chown(path.c_str(), f.owner, f.owner) != 0) {
            std::filesystem::remove_all(tmp);
            GTEST_SKIP() << "needs root to make folders of other users";
        }
    }
    EXPECT_EQ(tools_common::DefaultSocketPathFor(4646, nullptr, tmp, tmp), tmp + "/veldra-4646-bbbbbb/host.sock");
    EXPECT_EQ(tools_common::DefaultSocketPathFor(4747, nullptr, tmp, tmp), tmp + "/veldra-4747/host.sock");
    EXPECT_EQ(tools_common::DefaultSocketPathFor(4848, nullptr, tmp, tmp), tmp + "/veldra-4848/host.sock");
    std::filesystem::remove_all(tmp);
}

}  // namespace
