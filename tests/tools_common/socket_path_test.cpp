// Where the host listens when no socket is named.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "socket_path.h"

namespace {

// Sets XDG_RUNTIME_DIR (or unsets it) for one test and puts the old value back.
class RuntimeDir {
public:
    explicit RuntimeDir(const char* value)
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            old_ = old;
        if (value)
            setenv("XDG_RUNTIME_DIR", value, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeDir()
    {
        if (old_)
            setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(SocketPath, UsersGetTheirRuntimeDirectoryAndRootGetsRun)
{
    RuntimeDir dir("/tmp/runtime-test");
    std::string expected = geteuid() == 0 ? "/run/veldra/host.sock" : "/tmp/runtime-test/veldra/host.sock";
    EXPECT_EQ(vtools::DefaultSocketPath(), expected);
}

TEST(SocketPath, WithoutAnAbsoluteRuntimeDirectoryEveryoneGetsRun)
{
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        RuntimeDir dir(value);
        EXPECT_EQ(vtools::DefaultSocketPath(), "/run/veldra/host.sock") << (value ? value : "(unset)");
    }
}

}  // namespace
