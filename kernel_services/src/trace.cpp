// DbgPrint: a small printf with the platform's 16-bit text conversions, cut into lines for the
// capture buffer and the sink.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "internal.h"
#include "kernel/request_trace.h"

namespace kernel_services {
namespace {

std::mutex g_traceLock;
std::string g_partial;  // text after the last line end
std::deque<std::string> g_lines;
constexpr size_t kMaxLines = 100000;
KsTraceSink g_sink = nullptr;
void* g_sinkContext = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local ULONGLONG t_requestId = 0;

// The precision counts 16-bit units and is applied before the conversion, since cutting the UTF-8
// result could split a character. A negative precision means no limit.
void AppendWide(std::string& out, const std::u16string& s, int precision)
{
    std::u16string cut = precision >= 0 && static_cast<size_t>(precision) < s.size() ? s.substr(0, precision) : s;
    out += ToUtf8(cut);
}

// Width is measured in bytes of the converted text. A missing width arrives as -1 and gives no
// padding; width 6 with "abc" adds 3 spaces, on the right if left is set.
void Pad(std::string& out, const std::string& text, int width, bool left)
{
    int pad = width - static_cast<int>(text.size());
    if (pad > 0 && !left)
        out.append(pad, ' ');
    out += text;
    if (pad > 0 && left)
        out.append(pad, ' ');
}

// Each directive is parsed into flags, width, precision and size, then one argument of the
// matching type is read. The reads must match what the caller passed, or the arguments after it
// are misread.
std::string Format(const char* format, va_list args)
{
    std::string out;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            continue;
        }
        std::string flags;
        // The test for the terminator is needed because strchr also finds the zero that ends its
        // own string.
        while (*p && std::strchr("-+ #0", *p))
            flags += *p++;
        int width = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9')
                width = width * 10 + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    precision = precision * 10 + (*p++ - '0');
            }
        }
        enum {
            Int,
            Long,
            LongLong,
            Short,
            Wide
        } size = Int;
        // The tests run left to right and stop at the first mismatch, so they do not read past the
        // end of a short format.
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = LongLong;
            p += 3;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = LongLong;
            p += 2;
        } else if (*p == 'l') {
            size = Long;
            ++p;
        } else if (*p == 'h') {
            size = Short;
            ++p;
        } else if (*p == 'w') {
            size = Wide;
            ++p;
        } else if (*p == 'z') {
            size = LongLong;
            ++p;
        }
        char conversion = *p;
        // A format that ends inside a directive prints nothing for it.
        if (!conversion)
            break;
        bool left = flags.find('-') != std::string::npos;
        std::string directive(start, p);  // as written, for conversions we do not know
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the memcpy of an
        // inlined "%" + flags at -O3.
        std::string numberSpec(1, '%');
        // The directive is rebuilt for the host's snprintf with a fixed 64-bit size. "%08lx" gives
        // flags "0" and width 8, so the spec is "%08" and the call uses "%08llx".
        numberSpec += flags;
        if (width >= 0)
            numberSpec += std::to_string(width);
        if (precision >= 0) {
            numberSpec += '.';
            numberSpec += std::to_string(precision);
        }
        char buffer[128];
        switch (conversion) {
        case 'd':
        case 'i': {
            // The platform's long is 32 bits.
            long long v = size == LongLong ? va_arg(args, long long) : va_arg(args, int);
            // Short arguments arrive promoted to int, so the upper bits are cut here: 70000 prints
            // as 4464.
            if (size == Short)
                v = static_cast<short>(v);
            // The buffer bounds the output: a number formatted wider than 127 characters is
            // truncated.
            std::snprintf(buffer, sizeof buffer, (numberSpec + "lld").c_str(), v);
            out += buffer;
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v = size == LongLong ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
            if (size == Short)
                v = static_cast<unsigned short>(v);
            std::snprintf(buffer, sizeof buffer, (numberSpec + "ll" + conversion).c_str(), v);
            out += buffer;
            break;
        }
        case 'p': {
            // Like the platform: the full width of a pointer in capital hexadecimal, no prefix.
            auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            // With 8-byte pointers the value 0x1234 becomes 0000000000001234; a larger width is
            // then filled with spaces by Pad.
            std::snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                          static_cast<unsigned long long>(v));
            Pad(out, buffer, width, left);
            break;
        }
        case 'c':
        case 'C': {
            std::string text;
            if (size == Wide || conversion == 'C')
                text = ToUtf8(std::u16string(1, static_cast<char16_t>(va_arg(args, int))));
            else
                text = std::string(1, static_cast<char>(va_arg(args, int)));
            Pad(out, text, width, left);
            break;
        }
        case 's':
        case 'S': {
            std::string text;
            if (size == Wide || conversion == 'S') {
                auto* w = va_arg(args, const char16_t*);
                AppendWide(text, w ? std::u16string(w) : u"(null)", precision);
            } else {
                const char* s = va_arg(args, const char*);
                std::string n = s ? s : "(null)";
                text = precision >= 0 ? n.substr(0, precision) : n;
            }
            Pad(out, text, width, left);
            break;
        }
        case 'Z': {
            std::string text;
            if (size == Wide) {
                // The argument is a pointer to a counted string, which need not be
                // zero-terminated.
                auto* us = va_arg(args, const UNICODE_STRING*);
                AppendWide(text, us && us->Buffer ? ToU16(us) : u"(null)", precision);
            } else {
                (void)va_arg(args, void*);
                text = "(ansi)";
            }
            Pad(out, text, width, left);
            break;
        }
        default:
            // An unknown conversion is echoed as written and consumes no argument, as its type
            // cannot be known.
            out += directive;
            out += conversion;
            break;
        }
    }
    return out;
}

}  // namespace

// Completed lines are gathered under the lock and passed to the sink after it is released, so a
// sink may itself print without deadlock. In return, lines from different threads can reach the
// sink in another order than they were stored.
void EmitTrace(const char* text, size_t length)
{
    std::vector<std::string> complete;
    KsTraceSink sink;
    void* context;
    {
        std::lock_guard<std::mutex> guard(g_traceLock);
        g_partial.append(text, length);
        size_t newline;
        while ((newline = g_partial.find('\n')) != std::string::npos) {
            std::string line = g_partial.substr(0, newline);
            // The line end is removed along with the line: "ab\ncd" stores "ab" and leaves "cd" as
            // partial text.
            g_partial.erase(0, newline + 1);
            // When the store is full the oldest line makes room, so long runs keep the newest
            // output.
            if (g_lines.size() >= kMaxLines)
                g_lines.pop_front();
            g_lines.push_back(line);
            complete.push_back(std::move(line));
        }
        sink = g_sink;
        context = g_sinkContext;
    }
    if (sink)
        for (auto& line : complete)
            sink(context, line.c_str());
}

ULONGLONG ThreadRequestId() { return t_requestId; }

// Drops the stored lines and the unfinished text; the sink stays set.
void ResetTraces()
{
    std::lock_guard<std::mutex> guard(g_traceLock);
    g_partial.clear();
    g_lines.clear();
}

}  // namespace kernel_services

ULONG DbgPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = kernel_services::Format(format, args);
    va_end(args);
    kernel_services::EmitTrace(text.data(), text.size());
    return STATUS_SUCCESS;
}

ULONG vDbgPrintEx(ULONG, ULONG, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    std::string text = kernel_services::Format(format, copy);
    va_end(copy);
    kernel_services::EmitTrace(text.data(), text.size());
    return STATUS_SUCCESS;
}

std::vector<std::string> KsTakeTraceLines()
{
    std::lock_guard<std::mutex> guard(kernel_services::g_traceLock);
    std::vector<std::string> lines(kernel_services::g_lines.begin(), kernel_services::g_lines.end());
    kernel_services::g_lines.clear();
    return lines;
}

std::atomic<bool> KsRequestTracingOn{false};

void KsSetRequestTracing(bool on) { KsRequestTracingOn.store(on, std::memory_order_relaxed); }

ULONGLONG KsExchangeThreadRequestId(ULONGLONG id)
{
    ULONGLONG previous = kernel_services::t_requestId;
    kernel_services::t_requestId = id;
    return previous;
}

void KsSetTraceSink(KsTraceSink sink, void* context)
{
    std::lock_guard<std::mutex> guard(kernel_services::g_traceLock);
    kernel_services::g_sink = sink;
    kernel_services::g_sinkContext = context;
}
