// Mounting a test file system for one test: the test is skipped where FUSE cannot be used here
// and fails when the program misbehaves.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "failing_mount.h"

// Has to be a macro: GTEST_SKIP and FAIL return from the function they stand in, so inside a
// helper they would end the helper and let the test run on without a mount. For the same reason it
// fits only functions returning void, such as a test body or SetUp. The first two cases need no
// break because they return; the do-while makes the whole a single statement, usable under an if
// without braces.
#define MOUNT_TEST_FS_OR_SKIP(mount, program, backing)                                                                 \
    do {                                                                                                               \
        std::string why_;                                                                                              \
        switch ((mount).Mount((program), (backing), &why_)) {                                                          \
        case MountOutcome::Unavailable:                                                                                \
            GTEST_SKIP() << "FUSE cannot be mounted here: " << why_;                                                   \
        case MountOutcome::Failed:                                                                                     \
            FAIL() << why_;                                                                                            \
        case MountOutcome::Mounted:                                                                                    \
            break;                                                                                                     \
        }                                                                                                              \
    } while (0)
