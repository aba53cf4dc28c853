// Two ordinary accounts, A and B, sharing a group, for the tests that play one user against
// another. Made with useradd when the tests run as root and removed afterwards; a test that
// cannot have them is skipped.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class TestAccounts {
public:
    // False (with why) when the accounts cannot be made here.
    bool Create(std::string* why)
    {
        if (geteuid() != 0) {
            *why = "needs root to make two ordinary accounts";
            return false;
        }
        std::string tag = std::to_string(getpid() % 100000);
        group_ = "vldt" + tag;
        names_[0] = "vldta" + tag;
        names_[1] = "vldtb" + tag;
        if (!Run("groupadd " + group_)) {
            *why = "groupadd failed";
            return false;
        }
        madeGroup_ = true;
        for (int i = 0; i < 2; ++i) {
            if (!Run("useradd -M -N -g " + group_ + " -s /usr/sbin/nologin -d /nonexistent " + names_[i])) {
                *why = "useradd failed";
                return false;
            }
            made_[i] = true;
            struct passwd* pw = getpwnam(names_[i].c_str());
            if (!pw) {
                *why = "the new account is not found";
                return false;
            }
            uids_[i] = pw->pw_uid;
        }
        struct group* gr = getgrnam(group_.c_str());
        if (!gr) {
            *why = "the new group is not found";
            return false;
        }
        gid_ = gr->gr_gid;
        return true;
    }

    ~TestAccounts()
    {
        for (int i = 0; i < 2; ++i)
            if (made_[i])
                Run("userdel " + names_[i]);
        if (madeGroup_)
            Run("groupdel " + group_);
    }

    int A() const { return static_cast<int>(uids_[0]); }
    int B() const { return static_cast<int>(uids_[1]); }
    gid_t Group() const { return gid_; }

private:
    static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    std::string group_, names_[2];
    uid_t uids_[2] = {0, 0};
    gid_t gid_ = 0;
    bool made_[2] = {false, false};
    bool madeGroup_ = false;
};

// Skips the test unless the accounts can be made; declares `accounts`.
#define REQUIRE_TWO_ACCOUNTS(accounts)                                                                                 \
    TestAccounts accounts;                                                                                             \
    if (std::string why; !accounts.Create(&why))                                                                       \
    GTEST_SKIP() << why
