// SPDX-License-Identifier: Apache-2.0
// Fuzzes the log stand-in's renderer with any format and any output size,
// its arguments taken from fixed tables here (so that no format can make it
// read an argument of the wrong type), and checks, beyond the absence of
// crashes under ASan and UBSan:
// - nothing is written at or past the end of the output, which lies in a heap
//   block of exactly its size, and the text is always terminated;
// - every piece the renderer hands to vsnprintf (seen through the linker's
//   --wrap=vsnprintf) is one complete conversion of the accepted set, with
//   bounded numbers, and never %n; no pointer argument is written through;
// - markers change nothing: the format with every marker removed (by the
//   model here) renders the same, and when that leaves no "{" in the format,
//   none is in the text;
// - a cut text is the prefix of the uncut one and both give the same length,
//   among them the cut at PLATFORM_LOG_TEXT_MAX bytes.
//
// Input: two bytes giving the output size (0 to PLATFORM_LOG_TEXT_MAX + 1,
// little-endian, modulo), then the format.
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform_log.h"
#include "platform_log_render.h"

extern "C" int __real_vsnprintf(char *out, size_t size, const char *format, va_list ap);
extern "C" int __wrap_vsnprintf(char *out, size_t size, const char *format, va_list ap);

namespace {

constexpr size_t kBig = 1 << 16;

bool gRendering;    // only the renderer's own calls are checked
size_t gPieces;     // pieces handed over while rendering
char gCanary[64];   // the target of every pointer argument

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a number of at most 4 digits, not above the cap.
bool ReadCapped(const char *&p)
{
    if (!IsDigit(*p)) {
        return false;
    }
    int value = 0;
    int digits = 0;
    while (IsDigit(*p)) {
        value = value * 10 + (*p++ - '0');
        if (++digits > 4) {
            return false;
        }
    }
    return value <= PLATFORM_LOG_WIDTH_MAX;
}

// "%" flags [width] ["." precision] [ll|l|L] letter, letter not n, and nothing
// else: what the renderer may hand to the C library.
bool IsSafePiece(const char *piece)
{
    if (std::strlen(piece) >= 32 || piece[0] != '%') {
        return false;
    }
    const char *p = piece + 1;
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) {
        p++;
    }
    if (IsDigit(*p) && !ReadCapped(p)) {
        return false;
    }
    if (*p == '.') {
        p++;
        if (!ReadCapped(p)) {
            return false;
        }
    }
    if (p[0] == 'l' && p[1] == 'l') {
        p += 2;
    } else if (*p == 'l' || *p == 'L') {
        p++;
    }
    return *p != '\0' && std::strchr("diouxXcspfFeEgGaA", *p) != nullptr && p[1] == '\0';
}

// The arguments: the same sequence for every rendering of one input.
struct Args {
    size_t next = 0;
};

template <typename T, size_t N>
T Pick(const T (&table)[N], size_t index)
{
    return table[index % N];
}

void Fetch(void *ctx, PlatformLogArgKind kind, PlatformLogArg *arg)
{
    static const std::string longText(5000, 'y');
    static const int kInts[] = {0, 1, -1, 42, INT32_MIN, INT32_MAX, 7, -100000, 8191, 8193};
    static const long long kLongs[] = {0, -1, INT64_MIN, INT64_MAX, 123456789012LL, 255};
    static const double kDoubles[] = {0.0, -1.5, 1e308, -0.0, NAN, INFINITY, 4.9e-324, 3.14159};
    static const long double kLongDoubles[] = {0.0L, LDBL_MAX, LDBL_MIN, -2.5L, NAN, LDBL_EPSILON};
    static const char *const kStrings[] = {"abc", nullptr, "", longText.c_str(), "%n%s%d", "tab\there"};
    static const wchar_t *const kWide[] = {L"wide", nullptr, L"\u00e9t\u00e9", L""};
    static const wint_t kWint[] = {L'a', 0x263A, 0};
    auto *args = static_cast<Args *>(ctx);
    const size_t i = args->next++;
    switch (kind) {
        case PLATFORM_LOG_ARG_INT:
        case PLATFORM_LOG_ARG_UINT:
            arg->i = Pick(kInts, i);
            break;
        case PLATFORM_LOG_ARG_LONG:
        case PLATFORM_LOG_ARG_ULONG:
        case PLATFORM_LOG_ARG_LLONG:
        case PLATFORM_LOG_ARG_ULLONG:
        case PLATFORM_LOG_ARG_INTMAX:
        case PLATFORM_LOG_ARG_UINTMAX:
        case PLATFORM_LOG_ARG_SSIZE:
        case PLATFORM_LOG_ARG_SIZE:
        case PLATFORM_LOG_ARG_PTRDIFF:
            arg->i = Pick(kLongs, i);
            break;
        case PLATFORM_LOG_ARG_WINT:
            arg->wc = Pick(kWint, i);
            break;
        case PLATFORM_LOG_ARG_DOUBLE:
            arg->d = Pick(kDoubles, i);
            break;
        case PLATFORM_LOG_ARG_LDOUBLE:
            arg->ld = Pick(kLongDoubles, i);
            break;
        case PLATFORM_LOG_ARG_STRING:
            arg->s = Pick(kStrings, i);
            break;
        case PLATFORM_LOG_ARG_WSTRING:
            arg->ws = Pick(kWide, i);
            break;
        case PLATFORM_LOG_ARG_POINTER:
            arg->p = gCanary;
            break;
    }
}

struct Rendering {
    std::unique_ptr<char[]> out;
    size_t cap;
    size_t length;

    // The bytes of the text that the output holds.
    size_t Held() const { return cap == 0 ? 0 : (length < cap ? length : cap - 1); }
};

Rendering Render(const std::string &format, size_t cap)
{
    Rendering r{std::unique_ptr<char[]>(new char[cap]), cap, 0};
    // A heap copy of exactly the format's size, so that reading past its NUL
    // is caught too.
    std::unique_ptr<char[]> fmt(new char[format.size() + 1]);
    std::memcpy(fmt.get(), format.c_str(), format.size() + 1);
    Args args;
    gRendering = true;
    r.length = PlatformLogRender(r.out.get(), cap, fmt.get(), Fetch, &args);
    gRendering = false;
    if (cap > 0) {
        FUZZ_CHECK(r.out[r.Held()] == '\0');
    }
    return r;
}

// The format with every marker removed: after a "%" (not of "%%"), each
// "{...}" in a row goes; a "{" without a "}" after it stays, as does all
// that follows.
std::string StripMarkers(const std::string &format)
{
    std::string out;
    bool closeLeft = true;
    size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            out += format[i++];
            continue;
        }
        out += '%';
        i++;
        while (closeLeft && i < format.size() && format[i] == '{') {
            const size_t close = format.find('}', i);
            if (close == std::string::npos) {
                closeLeft = false;
                break;
            }
            i = close + 1;
        }
        if (i < format.size() && format[i] == '%') {
            out += '%';  // the conversion "%%", not the start of another
            i++;
        }
    }
    return out;
}

bool SameText(const Rendering &a, const Rendering &b, size_t n)
{
    return n == 0 || std::memcmp(a.out.get(), b.out.get(), n) == 0;
}

}  // namespace

extern "C" int __wrap_vsnprintf(char *out, size_t size, const char *format, va_list ap)
{
    if (gRendering) {
        if (!IsSafePiece(format)) {
            (void)std::fprintf(stderr, "platform_log_fuzz: the renderer handed \"%s\" to vsnprintf\n", format);
            std::abort();
        }
        gPieces++;
    }
    return __real_vsnprintf(out, size, format, ap);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The wrap must be in effect, or the piece checks would see nothing.
    Rendering r = Render("%d", 16);
    FUZZ_CHECK(gPieces == 1);
    FUZZ_CHECK(std::strcmp(r.out.get(), "0") == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const size_t cap = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) %
                       (PLATFORM_LOG_TEXT_MAX + 2);
    // The format ends at the first NUL, as a C string does.
    std::string format(reinterpret_cast<const char *>(data + 2), size - 2);
    format.resize(std::strlen(format.c_str()));
    std::memset(gCanary, 0x5a, sizeof gCanary);

    const Rendering whole = Render(format, kBig);
    const Rendering cut = Render(format, cap);
    const Rendering line = Render(format, PLATFORM_LOG_TEXT_MAX + 1);
    for (const Rendering *r : {&cut, &line}) {
        FUZZ_CHECK(r->length == whole.length);
        FUZZ_CHECK(SameText(*r, whole, r->Held()));
    }
    FUZZ_CHECK(line.Held() <= PLATFORM_LOG_TEXT_MAX);
    FUZZ_CHECK(line.Held() == (whole.length < PLATFORM_LOG_TEXT_MAX ? whole.length : PLATFORM_LOG_TEXT_MAX));

    const std::string stripped = StripMarkers(format);
    const Rendering plain = Render(stripped, kBig);
    FUZZ_CHECK(plain.length == whole.length);
    FUZZ_CHECK(SameText(plain, whole, whole.Held()));
    if (stripped.find('{') == std::string::npos) {
        FUZZ_CHECK(std::memchr(whole.out.get(), '{', whole.Held()) == nullptr);
    }
    for (char byte : gCanary) {
        FUZZ_CHECK(byte == 0x5a);
    }
    return 0;
}
