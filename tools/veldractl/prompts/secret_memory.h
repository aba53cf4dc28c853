// Memory for secrets: locked, kept out of core dumps, wiped when released.
#pragma once

#include <cstddef>

namespace veldractl {

// Turns off core dumps of this process and makes it non-dumpable. Returns false when the
// platform refused either; the tool goes on (secrets are still locked and wiped).
bool KeepSecretsOutOfDumps();

// A block from the guarded, locked allocator; wiped and unlocked on release.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t size);
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    bool ok() const { return data_ != nullptr; }
    unsigned char* data() { return static_cast<unsigned char*>(data_); }
    char* chars() { return static_cast<char*>(data_); }
    size_t size() const { return size_; }
    template <typename T>
    T* as()
    {
        return static_cast<T*>(data_);
    }

private:
    void* data_;
    size_t size_;
};

}  // namespace veldractl
