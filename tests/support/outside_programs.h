// Programs from other packages that tests run through the shell: a test skips where one is not
// installed, and words are quoted for a command line.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// True when name is a program on PATH.
inline bool HaveProgram(const std::string& name)
{
    std::string command = "command -v " + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

#define REQUIRE_PROGRAM(name, package)                                                                                 \
    do {                                                                                                               \
        if (!::HaveProgram(name))                                                                                      \
            GTEST_SKIP() << name << " is not installed (Debian package " << package                                    \
                         << "; scripts/install-deps.sh installs it)";                                                  \
    } while (0)

// s as one word of a shell command line, in single quotes.
inline std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
