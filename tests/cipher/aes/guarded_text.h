// Text placed at the very end of a readable page, followed by an inaccessible page: reading one
// character past it faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

class GuardedText {
public:
    explicit GuardedText(const std::string& text, bool terminated = false)
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        if (!base_)
            return;
        mprotect(base_ + page_, page_, PROT_NONE);
        const size_t n = text.size() + (terminated ? 1 : 0);
        text_ = base_ + page_ - n;
        std::memcpy(text_, text.c_str(), n);
    }
    ~GuardedText()
    {
        if (base_)
            munmap(base_, 2 * page_);
    }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    const char* get() const { return text_; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
    char* text_ = nullptr;
};
