#include "prompts/secret_memory.h"

#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstring>

namespace veldractl {

bool KeepSecretsOutOfDumps()
{
    struct rlimit none {
        0, 0
    };
    bool ok = setrlimit(RLIMIT_CORE, &none) == 0;
    ok = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ok;
    return ok;
}

SecretBuffer::SecretBuffer(size_t size) : data_(nullptr), size_(size)
{
    if (sodium_init() < 0)
        return;
    // sodium_malloc locks the pages, excludes them from dumps and puts guard pages around them.
    data_ = sodium_malloc(size);
    if (data_)
        std::memset(data_, 0, size);
}

SecretBuffer::~SecretBuffer()
{
    if (data_)
        sodium_free(data_);  // wipes before unlocking
}

}  // namespace veldractl
