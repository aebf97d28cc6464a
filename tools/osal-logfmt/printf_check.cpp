// SPDX-License-Identifier: Apache-2.0
#include "printf_check.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace osal::logfmt {
namespace {

// NL_ARGMAX may be as low as 9 (POSIX's minimum, and musl's value).
constexpr long kMaxArgNumber = 9;

// Offsets in messages count from 0. An error is a non-empty string throughout these checks, and an
// empty string means success.
std::string At(size_t pos, const std::string &what)
{
    return "at byte " + std::to_string(pos) + ": " + what;
}

std::string Quoted(char c)
{
    return std::string("'") + c + "'";
}

// Reads decimal digits at `*pos` into `*value`; `*digits` counts them.
// False when the number is above INT_MAX.
bool ReadNumber(std::string_view f, size_t *pos, long *value, size_t *digits)
{
    *value = 0;
    *digits = 0;
    // Stops at the first byte that is not a digit, so no digits at all is still a success with
    // `*digits` 0. That count lets callers tell a missing number from a written 0.
    while (*pos < f.size() && f[*pos] >= '0' && f[*pos] <= '9') {
        *value = *value * 10 + (f[*pos] - '0');
        if (*value > INT_MAX) {
            return false;
        }
        ++*pos;
        ++*digits;
    }
    return true;
}

// Which arguments a format takes: all plain ("%d") or all numbered ("%1$d").
class ArgumentUse {
public:
    // Notes one argument taken at byte `at`; `number` 0 for a plain one.
    std::string Take(size_t at, long number)
    {
        // The first argument fixes the mode and each later one must agree. "%1$*d" fails here: the
        // value is numbered, but its '*' is plain.
        const Mode mode = number == 0 ? Mode::kPlain : Mode::kNumbered;
        if (mMode == Mode::kUnknown) {
            mMode = mode;
        } else if (mMode != mode) {
            return At(at, "numbered and plain arguments mixed");
        }
        // This must come before the write to `mUsed`, whose last index is kMaxArgNumber.
        if (number > kMaxArgNumber) {
            return At(at, "argument number " + std::to_string(number) + " is above " +
                              std::to_string(kMaxArgNumber));
        }
        if (number > 0) {
            mUsed[number] = true;
            mHighest = number > mHighest ? number : mHighest;
        }
        return "";
    }

    // Numbered arguments must leave none out below the highest one.
    std::string CheckComplete() const
    {
        // The highest number is in use by definition, so only those below it need a look. "%1$d
        // %3$d" gives mHighest 3 and stops at n = 2. Plain formats leave mHighest at 0 and skip
        // the loop.
        for (long n = 1; n < mHighest; n++) {
            if (!mUsed[n]) {
                return "numbered argument " + std::to_string(n) + " is left out";
            }
        }
        return "";
    }

private:
    enum class Mode { kUnknown, kPlain, kNumbered };
    Mode mMode = Mode::kUnknown;
    // Indexed by the argument number itself; slot 0 stays unused because numbers start at 1.
    bool mUsed[kMaxArgNumber + 1] = {};
    long mHighest = 0;
};

// A '*' width or precision at `*pos`, with an optional "m$" after it: takes
// its argument from `args` and moves `*pos` past it.
std::string TakeStar(std::string_view f, size_t *pos, ArgumentUse *args)
{
    const size_t at = (*pos)++;
    // `j` reads ahead, and `*pos` follows it only if a '$' ends the digits. In "%*5d" the 5 is
    // therefore left in place, and the caller then reports it as an unknown conversion.
    size_t j = *pos;
    long n = 0;
    size_t digits = 0;
    if (!ReadNumber(f, &j, &n, &digits)) {
        return At(*pos, "argument number above INT_MAX");
    }
    long number = 0;
    if (digits > 0 && j < f.size() && f[j] == '$') {
        if (n == 0) {
            return At(*pos, "argument number 0");
        }
        number = n;
        *pos = j + 1;
    }
    return args->Take(at, number);
}

// What one group of conversions accepts besides its letter. Both strings are searched with strchr,
// so each character in them stands for itself.
struct Rule {
    const char *conversions;
    const char *flags;  // flags that the conversions take
    bool anyIntLength;  // hh h l ll j z t
    bool longOnly;      // l
    bool longDouble;    // l L
    bool precision;
    bool width;
};

// CheckConversion takes the first row that holds the letter, so a letter should appear in one row
// only. A letter in no row is an unknown conversion.
constexpr Rule kRules[] = {
    {"di", "-+ 0'", true, false, false, true, true},
    {"u", "-+ 0'", true, false, false, true, true},
    {"oxX", "-+ #0", true, false, false, true, true},
    {"fFgG", "-+ #0'", false, false, true, true, true},
    {"eEaA", "-+ #0", false, false, true, true, true},
    {"c", "-", false, true, false, false, true},
    {"s", "-", false, true, false, true, true},
    {"C", "-", false, false, false, false, true},
    {"S", "-", false, false, false, true, true},
    {"p", "-", false, false, false, false, true},
    {"n", "", true, false, false, false, false},
};

std::string CheckConversion(size_t at, char conversion, std::string_view length,
                            const std::string &flags, bool hasWidth, bool hasPrecision)
{
    const Rule *rule = nullptr;
    for (const Rule &r : kRules) {
        // strchr also finds the terminating NUL, so without the first test a NUL byte in the
        // format would match the first row.
        if (conversion != '\0' && std::strchr(r.conversions, conversion) != nullptr) {
            rule = &r;
            break;
        }
    }
    const std::string name = std::string("'%") + conversion + "'";
    if (rule == nullptr) {
        return At(at, "unknown conversion " + Quoted(conversion));
    }
    if (!length.empty()) {
        // An empty length has already passed. For example "%Lf" is accepted through longDouble,
        // while "%Ld" is refused because anyIntLength leaves out L, and "%hs" because longOnly
        // takes nothing but l.
        const bool ok = (rule->anyIntLength && length != "L") || (rule->longOnly && length == "l") ||
                        (rule->longDouble && (length == "l" || length == "L"));
        if (!ok) {
            return At(at, "length '" + std::string(length) + "' does not go with " + name);
        }
    }
    for (char flag : flags) {
        if (std::strchr(rule->flags, flag) == nullptr) {
            return At(at, "flag " + Quoted(flag) + " does not go with " + name);
        }
    }
    if (hasWidth && !rule->width) {
        return At(at, "field width does not go with " + name);
    }
    if (hasPrecision && !rule->precision) {
        return At(at, "precision does not go with " + name);
    }
    return "";
}

// The length of the valid UTF-8 sequence at `i` that encodes no C1 control,
// or 0.
size_t Utf8Length(std::string_view t, size_t i)
{
    // `i` must be inside `t`. The cast keeps bytes from 0x80 up from turning negative where char
    // is signed.
    const auto lead = static_cast<unsigned char>(t[i]);
    size_t n = 0;
    unsigned long cp = 0;
    unsigned long min = 0;
    // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only code points
    // past 0x10FFFF. They end in the last branch, as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop so that a sequence cut off by the end of the text is never read past
    // it.
    if (t.size() - i < n) {
        return 0;
    }
    for (size_t k = 1; k < n; k++) {
        const auto c = static_cast<unsigned char>(t[i + k]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Falling below `min` means an overlong form, such as E0 80 AF for 0x2F. Surrogates are not
    // valid in UTF-8 either. The last test drops the C1 controls 0x80 to 0x9F, which are
    // well-formed as two bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F) {
        return 0;
    }
    return n;
}

void AppendHexByte(std::string *out, unsigned char c)
{
    static const char kDigits[] = "0123456789abcdef";
    *out += "\\x";
    *out += kDigits[c >> 4];
    *out += kDigits[c & 15];
}

}  // namespace

// Walks the format once and returns the first error found, or an empty string. Each conversion is
// parsed in the fixed order marker, argument number, flags, width, precision, length, letter, so a
// part in the wrong place is taken for a later one and refused there.
std::string CheckPrintfFormat(std::string_view f)
{
    static constexpr std::string_view kMarkers[] = {"{public}", "{private}"};
    // The two-letter lengths must come first. If "h" were tried before "hh", "%hhd" would leave
    // the second h to be read as the conversion.
    static constexpr std::string_view kLengths[] = {"hh", "ll", "h", "l", "j", "z", "t", "L"};
    ArgumentUse args;
    size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            i++;
            continue;
        }
        const size_t start = i++;
        for (std::string_view marker : kMarkers) {
            if (f.substr(i, marker.size()) == marker) {
                i += marker.size();
                break;
            }
        }
        if (i == f.size()) {
            return At(start, "'%' at the end of the format");
        }
        if (f[i] == '%') {
            i++;
            continue;
        }
        if (f[i] == '{') {
            // Both known markers were consumed above, so any brace here is an error. The message
            // quotes up to the closing brace, or just the '{' if there is none.
            const size_t close = f.find('}', i);
            return At(
                i, "unknown marker '" +
                       std::string(f.substr(i, close == std::string_view::npos ? 1 : close - i + 1)) +
                       "'");
        }

        long argNumber = 0;
        {
            // Digits here may be an argument number or a width, and only a following '$' decides.
            // "%2$d" moves `i` past the '$'; for "%05d" `i` stays put, so the 0 is read again as a
            // flag and the 5 as the width.
            size_t j = i;
            long n = 0;
            size_t digits = 0;
            if (!ReadNumber(f, &j, &n, &digits)) {
                return At(i, "field width above INT_MAX");
            }
            if (digits > 0 && j < f.size() && f[j] == '$') {
                if (n == 0) {
                    return At(i, "argument number 0");
                }
                argNumber = n;
                i = j + 1;
                std::string error = args.Take(start, argNumber);
                if (!error.empty()) {
                    return error;
                }
            }
        }

        std::string flags;
        // The NUL test is needed because strchr would match its own terminator.
        while (i < f.size() && f[i] != '\0' && std::strchr("-+ #0'", f[i]) != nullptr) {
            flags += f[i++];
        }

        bool hasWidth = false;
        if (i < f.size() && f[i] == '*') {
            std::string error = TakeStar(f, &i, &args);
            if (!error.empty()) {
                return error;
            }
            hasWidth = true;
        } else {
            long width = 0;
            size_t digits = 0;
            if (!ReadNumber(f, &i, &width, &digits)) {
                return At(start, "field width above INT_MAX");
            }
            hasWidth = digits > 0;
        }

        bool hasPrecision = false;
        if (i < f.size() && f[i] == '.') {
            // Set before any digits are read, since a lone '.' is a valid precision of zero, as in
            // "%.f".
            hasPrecision = true;
            i++;
            if (i < f.size() && f[i] == '*') {
                std::string error = TakeStar(f, &i, &args);
                if (!error.empty()) {
                    return error;
                }
            } else {
                long precision = 0;
                size_t digits = 0;
                if (!ReadNumber(f, &i, &precision, &digits)) {
                    return At(start, "precision above INT_MAX");
                }
            }
        }

        std::string_view length;
        for (std::string_view l : kLengths) {
            if (f.substr(i, l.size()) == l) {
                length = l;
                i += l.size();
                break;
            }
        }
        if (i == f.size()) {
            return At(start, "conversion cut off by the end of the format");
        }
        const char conversion = f[i++];
        // A plain "%%" was handled earlier, so this catches forms such as "%5%".
        if (conversion == '%') {
            return At(start, "'%%' takes nothing between its two '%'");
        }
        std::string error = CheckConversion(start, conversion, length, flags, hasWidth, hasPrecision);
        // A numbered value was already taken when its number was read. A plain one is taken here,
        // after any '*' before it, which is the order in which printf consumes them.
        if (error.empty() && argNumber == 0) {
            error = args.Take(start, 0);
        }
        if (!error.empty()) {
            return error;
        }
    }
    // Gaps can be judged only now, because numbered arguments may appear in any order.
    return args.CheckComplete();
}

namespace {

// A format as a pattern: its literal runs in order, the output of one or
// more conversions (any bytes) between each two. The first and the last run
// may be empty (the format begins or ends with a conversion); no other is.
std::vector<std::string> ToPattern(std::string_view f)
{
    std::vector<std::string> literals(1);
    bool afterConversion = false;
    size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            literals.back() += f[i++];
            afterConversion = false;
            continue;
        }
        i++;
        if (i < f.size() && f[i] == '%') {
            literals.back() += '%';
            afterConversion = false;
            i++;
            continue;
        }
        if (i < f.size() && f[i] == '{') {
            const size_t close = f.find('}', i);
            i = close == std::string_view::npos ? f.size() : close + 1;
        }
        // Flags, width, precision, length up to the conversion's letter.
        while (i < f.size() && std::strchr("-+ #0'123456789.*$hljztLqI", f[i]) != nullptr) {
            i++;
        }
        if (i < f.size()) {
            i++;  // the conversion
        }
        if (!afterConversion) {  // one wildcard for adjacent conversions
            literals.emplace_back();
            afterConversion = true;
        }
    }
    return literals;
}

// Knuth-Morris-Pratt: for each prefix of `s`, the length of its longest
// proper prefix that is also its suffix.
std::vector<size_t> PrefixFunction(std::string_view s, uint64_t *steps)
{
    std::vector<size_t> pi(s.size(), 0);
    size_t q = 0;
    for (size_t i = 1; i < s.size(); i++) {
        while (q > 0 && s[i] != s[q]) {
            ++*steps;
            q = pi[q - 1];
        }
        ++*steps;
        q += s[i] == s[q] ? 1 : 0;
        pi[i] = q;
    }
    return pi;
}

// One KMP step over byte `c` from state `q` (bytes of `s` matched).
size_t KmpStep(std::string_view s, const std::vector<size_t> &pi, size_t q, char c, uint64_t *steps)
{
    if (q == s.size()) {
        q = pi[q - 1];
    }
    while (q > 0 && s[q] != c) {
        ++*steps;
        q = pi[q - 1];
    }
    ++*steps;
    return s[q] == c ? q + 1 : 0;
}

// Where the first occurrence of `s` (not empty) in `text` at or after `from`
// ends, or npos.
size_t FindEnd(std::string_view text, size_t from, std::string_view s, const std::vector<size_t> &pi,
               uint64_t *steps)
{
    size_t q = 0;
    for (size_t t = from; t < text.size(); t++) {
        q = KmpStep(s, pi, q, text[t], steps);
        if (q == s.size()) {
            return t + 1;
        }
    }
    return std::string_view::npos;
}

// The longest prefix of `s` (not empty) that `text` from `from` on ends with.
size_t LongestPrefixAtEnd(std::string_view text, size_t from, std::string_view s, const std::vector<size_t> &pi,
                          uint64_t *steps)
{
    size_t q = 0;
    for (size_t t = from; t < text.size(); t++) {
        q = KmpStep(s, pi, q, text[t], steps);
    }
    return q;
}

}  // namespace

bool TextFitsFormat(std::string_view format, std::string_view text, bool mayBeCut)
{
    uint64_t steps = 0;
    return TextFitsFormat(format, text, mayBeCut, &steps);
}

// The text fits when it is all of a text the format prints, or such a text up
// to a newline of a literal, or (cut) any beginning of one. The literals are
// placed leftmost, each after the one before: that leaves the conversions the
// most room, so if they cannot be placed so, they cannot be placed at all.
// Each KMP run looks at a part of the text that no other run looks at (a
// search from the last literal's end to the next one's), or at most as many
// bytes as its literal has: linear in the text and the format together.
bool TextFitsFormat(std::string_view format, std::string_view text, bool mayBeCut, uint64_t *steps)
{
    const std::vector<std::string> literals = ToPattern(format);
    *steps += format.size();
    const std::string_view first = literals[0];
    const size_t n = text.size();
    const bool textInFirst = n <= first.size() && first.compare(0, n, text) == 0;
    *steps += std::min(n, first.size());
    if (textInFirst && (n == first.size() ? literals.size() == 1 : first[n] == '\n' || mayBeCut)) {
        return true;  // all of a format without conversions, up to a newline of it, or cut
    }
    if (literals.size() == 1 || n < first.size() || text.compare(0, first.size(), first) != 0) {
        return false;
    }
    if (mayBeCut) {
        return true;  // a conversion follows: it may have printed the rest
    }
    size_t end = first.size();  // where the literals placed so far end, at the earliest
    for (size_t j = 1; j < literals.size(); j++) {
        const std::string_view literal = literals[j];
        const bool last = j + 1 == literals.size();
        if (literal.empty()) {
            return last;  // the format ends with a conversion: it printed the rest
        }
        const std::vector<size_t> pi = PrefixFunction(literal, steps);
        // The text may end in this literal, right before one of its newlines:
        // a beginning of it after `end`. Each such beginning is a prefix of
        // the literal that is also a suffix of the longest, found by walking
        // the prefix function down from the longest.
        const size_t from = n - end > literal.size() ? n - literal.size() : end;
        const size_t atEnd = LongestPrefixAtEnd(text, from, literal, pi, steps);
        for (size_t q = atEnd;; q = pi[q - 1]) {
            ++*steps;
            if (q < literal.size() && literal[q] == '\n') {
                return true;
            }
            if (q == 0) {
                break;
            }
        }
        if (last) {
            return atEnd == literal.size();  // the text ends with the last literal
        }
        end = FindEnd(text, end, literal, pi, steps);
        if (end == std::string_view::npos) {
            return false;
        }
    }
    return false;  // not reached: the last literal returns
}

std::string EscapeText(std::string_view text)
{
    std::string out;
    // Only a lower bound: each input byte yields at least one output byte, and escapes yield more.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Doubling the backslash keeps the result unambiguous: a backslash and an 'n' in the text
        // come out differently from a real newline.
        if (c == '\\') {
            out += "\\\\";
            i++;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    AppendHexByte(&out, c);
                    break;
            }
            i++;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        const size_t n = Utf8Length(text, i);
        // Only one byte is escaped before trying again at the next, so valid text after a bad byte
        // survives. The C1 control C2 85 comes out as \xc2\x85, because 85 cannot start a
        // sequence.
        if (n == 0) {
            AppendHexByte(&out, c);
            i++;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace osal::logfmt
