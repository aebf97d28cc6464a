// SPDX-License-Identifier: Apache-2.0
// The text helpers of osal-logfmt: the printf format check and escaping.
#include <gtest/gtest.h>

#include <string>

#include "printf_check.h"

namespace {

using osal::logfmt::CheckPrintfFormat;
using osal::logfmt::EscapeText;
using osal::logfmt::TextFitsFormat;

// An empty result from CheckPrintfFormat means the format is accepted, so every entry is compared
// with "". The formats go in with their {public} and {private} markers still in place: the checker
// itself has to step over them, even where a marker stands before a closing '%' as in
// "%{public}%".
TEST(PrintfCheckTest, AcceptsFormatsThatPrintfTakesOnceMarkersAreRemoved)
{
    // The entries cover flags, lengths, floating point, text and pointers, %n, star widths and
    // numbered arguments. Numbered arguments may repeat and come in any order, as long as no
    // number below the highest is missing: "%3$*1$.*2$d" takes its value from argument 3, its
    // width from 1 and its precision from 2, which uses 1 to 3 without a gap.
    const char *const formats[] = {
        "",
        "plain text, 100%% sure",
        "%{public}s: %{private}d %{public}%",
        "%-5d|%+d|% d|%05d|%'d|%.d|%i",
        "%hhd %hd %ld %lld %jd %zd %td %hhu %zu %#jx %#o %X",
        "%5.2f %Lf %lf %e %#g %'G %a %LA",
        "%c %lc %s %ls %.3s %-8s %p %-18p %C %S %.2S",
        "%hhn %n %zn",
        "%*d %.*f %-*.*s",
        "%2$s %1$d %2$s",
        "%3$*1$.*2$d",
        "%{public}d: %{public}p  %{public}s  %{public}s",
        "Is memfd name: %s  empty or size: %zd less than zero?",
        "key: %s  value: %s \n",
    };
    for (const char *format : formats) {
        EXPECT_EQ(CheckPrintfFormat(format), "") << '"' << format << '"';
    }
}

// Each format here must be refused with a message that names the fault. Several entries also pin
// the byte offset, so changing the wording or the place reported by CheckPrintfFormat means
// changing this table too.
TEST(PrintfCheckTest, RefusesWhatPrintfDoesNotDefineAndSaysWhere)
{
    struct Case {
        const char *format;
        // A fragment that must occur in the message, not the whole message. Entries without "at
        // byte" leave the offset open.
        const char *fault;
    };
    // Offsets count from 0 and point at the part at fault, which need not be the '%'. In "ok %y"
    // the conversion starts at byte 3. In "%{public}{private}s" the first marker fills bytes 1 to
    // 8, so the second is reported at byte 9. In "%1$*d" it is the unnumbered star at byte 3 that
    // mixes the two argument styles.
    const Case cases[] = {
        {"%", "at byte 0: '%' at the end of the format"},
        {"abc %", "at byte 4: '%' at the end of the format"},
        {"%{public}", "at byte 0: '%' at the end of the format"},
        {"ok %y", "at byte 3: unknown conversion 'y'"},
        {"%m", "unknown conversion 'm'"},
        {"%qd", "unknown conversion 'q'"},
        {"%{pubic}s", "at byte 1: unknown marker '{pubic}'"},
        {"%{public}{private}s", "at byte 9: unknown marker '{private}'"},
        {"%{open", "at byte 1: unknown marker '{'"},
        {"%5", "at byte 0: conversion cut off by the end of the format"},
        {"%-08.3l", "conversion cut off by the end of the format"},
        {"%Ld", "length 'L' does not go with '%d'"},
        {"%hs", "length 'h' does not go with '%s'"},
        {"%lp", "length 'l' does not go with '%p'"},
        {"%llc", "length 'll' does not go with '%c'"},
        {"%zf", "length 'z' does not go with '%f'"},
        {"%#d", "flag '#' does not go with '%d'"},
        {"%0s", "flag '0' does not go with '%s'"},
        {"%'x", "flag ''' does not go with '%x'"},
        {"%+p", "flag '+' does not go with '%p'"},
        {"%.3c", "precision does not go with '%c'"},
        {"%.1p", "precision does not go with '%p'"},
        {"%5n", "field width does not go with '%n'"},
        {"%-n", "flag '-' does not go with '%n'"},
        {"%-%", "at byte 0: '%%' takes nothing between its two '%'"},
        {"%1$s %d", "at byte 5: numbered and plain arguments mixed"},
        {"%d %1$s", "at byte 3: numbered and plain arguments mixed"},
        {"%1$*d", "at byte 3: numbered and plain arguments mixed"},
        {"%2$d", "numbered argument 1 is left out"},
        {"%1$d %3$d", "numbered argument 2 is left out"},
        {"%10$d", "argument number 10 is above 9"},
        {"%0$d", "argument number 0"},
        {"%99999999999d", "field width above INT_MAX"},
        {"%.99999999999d", "precision above INT_MAX"},
    };
    for (const Case &c : cases) {
        const std::string fault = CheckPrintfFormat(c.format);
        // No expected fragment is empty, so a format that is wrongly accepted gives an empty
        // fault, find returns npos and the case fails.
        EXPECT_NE(fault.find(c.fault), std::string::npos)
            << '"' << c.format << "\" gave \"" << fault << '"';
    }
}

// Printable ASCII and well-formed UTF-8 pass unchanged, apart from the backslash, which is doubled
// so that a real "\n" sequence in the text can be told from an escaped newline. Other bytes become
// a letter escape or \x with two lowercase hex digits.
TEST(PrintfCheckTest, EscapesControlCharactersBackslashesAndBytesThatAreNoText)
{
    struct Case {
        // A std::string rather than a pointer, because a text may hold a NUL byte. The "nul\0x"
        // entry passes its length, 5, since construction from a bare pointer would stop after
        // "nul".
        std::string text;
        std::string shown;
    };
    // The degree sign entry is split before "C" because a hex escape takes in every hex digit that
    // follows, and C is one. Malformed sequences are escaped byte by byte, including those that
    // merely look like UTF-8: overlong forms, surrogates and code points that are too high.
    const Case cases[] = {
        {"plain %s text", "plain %s text"},
        {"%s: strcpy_s failed \n", "%s: strcpy_s failed \\n"},
        {"\t\r\a\b\f\v", "\\t\\r\\a\\b\\f\\v"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"back\\slash", "back\\\\slash"},
        {"\x7f", "\\x7f"},
        {"25 \xc2\xb0"
         "C \xe2\x82\xac \xf0\x9f\x99\x82",
         "25 \xc2\xb0"
         "C \xe2\x82\xac \xf0\x9f\x99\x82"},
        {"\xc2\x85", "\\xc2\\x85"},                    // a C1 control (NEL) in UTF-8
        {"\xff\xfe", "\\xff\\xfe"},                    // no UTF-8 at all
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"cut \xe2\x82", "cut \\xe2\\x82"},            // a sequence cut off
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
    };
    for (const Case &c : cases) {
        EXPECT_EQ(EscapeText(c.text), c.shown);
    }
}

TEST(PrintfCheckTest, TextFitsFormatWhenItsLiteralsAppearInOrder)
{
    struct Case {
        const char *format;
        const char *text;
        // When true, the text may be just the beginning of one that fits: "socketInit success"
        // then fits "socketInit success !", while "socket Init" still differs at its seventh byte
        // and does not.
        bool mayBeCut;
        bool fits;
    };
    // An uncut text has to reach the end of the format or stop right before a newline in a
    // literal. For "a%sb\nc%sd", "a-b" stops at such a newline and fits, but "a-b\nc-" has gone
    // past it and lacks the "d". In "%saab" against "aaaab" the literal matches at offset 2, so
    // failed tries at 0 and 1 must not skip over that place.
    const Case cases[] = {
        {"%s: Create thread %s failed!", "Start: Create thread worker failed!", false, true},
        {"%s: Create thread %s failed!", "Start: Create thread  failed!", false, true},  // an empty %s
        {"%s: Create thread %s failed!", "Start: Thread worker is not stop, ignore!", false, false},
        {"%s: Create thread %s failed!", "Start: Create thread worker failed", false, false},
        {"%{public}d: %{public}p  %{public}s  %{public}s", "3: 0x55d1  main  /bin/demo", false, true},
        {"%{public}d: %{public}p  %{public}s  %{public}s", "3: 0x55d1 main /bin/demo", false, false},
        {"100%% sure: %d", "100% sure: 7", false, true},
        {"100%% sure: %d", "100%% sure: 7", false, false},
        {"%d%s", "12ab", false, true},
        {"x=%5.2f;", "x= 1.50;", false, true},
        {"socketInit success !", "socketInit success !", false, true},
        {"socketInit success !", "socketInit success", false, false},
        {"socketInit success !", "socketInit success", true, true},  // cut short
        {"socketInit success !", "socket Init", true, false},
        {"key: %s  value: %s \n", "key: rate  value: 48000 ", false, true},  // a line per text
        {"key: %s  value: %s \n", "key: rate  value: 48000 \n", false, true},
        {"first\nsecond %d", "first", false, true},
        {"first\nsecond %d", "firs", false, false},
        {"", "", false, true},
        {"", "x", false, false},
        // Literals placed after one another, never overlapping.
        {"%sab%sab", "ab", false, false},
        {"%sab%sab", "abab", false, true},
        {"%sab%sab", "abxab", false, true},
        {"%saab", "aaab", false, true},
        {"%saab", "aaaab", false, true},
        {"%saab", "aaba", false, false},
        // The text ends right before a newline of a literal, or of the last.
        {"%sabc\ndef%s", "xxab", false, false},
        {"%sabc\ndef%s", "xxabc", false, true},
        {"%s\n%s", "anything", false, true},
        {"a%sb\nc%sd", "a-b", false, true},
        {"a%sb\nc%sd", "a-b\nc-d", false, true},
        {"a%sb\nc%sd", "a-b\nc-", false, false},
        {"a%sb\nc%sd", "a-b\nc-", true, true},
        {"a%sb\nc%sd", "a", false, false},
        {"ab\ncd", "ab", false, true},
        {"ab\ncd", "a", false, false},
        {"%s: x\n", "b\nc: x", false, true},  // a value that holds a newline
        // Cut short: any beginning of a text that fits.
        {"abc%s", "ab", true, true},
        {"abc%s", "ax", true, false},
        {"abc%s", "abcdef", true, true},
        {"abc%sd", "abcxyz", false, false},
    };
    for (const Case &c : cases) {
        // Format and text are escaped for the failure message, so that newlines in them stay
        // visible.
        EXPECT_EQ(TextFitsFormat(c.format, c.text, c.mayBeCut), c.fits)
            << '"' << EscapeText(c.format) << "\" and \"" << EscapeText(c.text) << '"' << (c.mayBeCut ? " (cut)" : "");
    }
}

// The matcher's steps stay within a fixed multiple of the text and the
// format, on the texts that make a backtracking glob match quadratic or
// worse: a long literal that almost fits at every place, after a
// conversion, followed by many newlines (each one the end of a text that
// may be written on a line of its own).
TEST(PrintfCheckTest, TextFitsFormatTakesStepsLinearInTheTextAndTheFormat)
{
    struct Family {
        const char *what;
        // Plain function pointers, which the lambdas in the table convert to because they capture
        // nothing. Everything a builder needs has to come from n.
        std::string (*format)(size_t n);
        std::string (*text)(size_t n);
    };
    // In "one long literal" the n letters match at each early place and just the final "b" fails.
    // Comparing afresh from every start would take about n * n steps, 144 million for n = 12000.
    const Family families[] = {
        {"a literal that almost fits, then newlines",
         [](size_t n) { return "%s" + std::string(n / 2, 'a') + std::string(n / 2, '\n'); },
         [](size_t n) { return std::string(n, 'a') + "b"; }},
        {"literals and conversions between newlines",
         [](size_t n) {
             std::string f;
             // Pieces are 23 bytes long, so the format ends slightly above n: 44 pieces, 1012
             // bytes, for n = 1000. The bound uses the real sizes, so the excess does no harm.
             while (f.size() < n) {
                 f += "%s" + std::string(20, 'a') + "\n";
             }
             return f;
         },
         [](size_t n) { return std::string(n, 'a') + "b"; }},
        {"newlines at the text's end",
         [](size_t n) { return "%s" + std::string(n / 2, 'a') + "%d" + std::string(n / 2, '\n'); },
         [](size_t n) { return std::string(n / 2, 'a') + std::string(n / 2, '\n'); }},
        {"one long literal",
         [](size_t n) { return "%s" + std::string(n, 'a') + "b%s"; },
         [](size_t n) { return std::string(2 * n, 'a'); }},
        {"conversions only", [](size_t n) {
             std::string f;
             // The matching text is all newlines, so every %s could take any number of them, and
             // the ways to split the text grow very fast for a matcher that tries them out.
             while (f.size() < n) {
                 f += "%s\n";
             }
             return f;
         },
         [](size_t n) { return std::string(n, '\n'); }},
    };
    for (const Family &family : families) {
        // The sizes span a factor of 12, over which quadratic work grows 144 times. A small size
        // alone could hide that under the constant factor.
        for (size_t n : {size_t{1000}, size_t{4000}, size_t{12000}}) {
            SCOPED_TRACE(std::string(family.what) + ", n = " + std::to_string(n));
            const std::string format = family.format(n);
            const std::string text = family.text(n);
            for (bool cut : {false, true}) {
                // Counting steps instead of measuring time keeps the result independent of the
                // machine and its load.
                uint64_t steps = 0;
                (void)TextFitsFormat(format, text, cut, &steps);
                // The 64 leaves room for fixed costs on short input. For "one long literal" at n =
                // 12000 the format has 12005 bytes and the text 24000, which allows 576144 steps.
                EXPECT_LE(steps, 16 * (format.size() + text.size()) + 64) << (cut ? "cut" : "whole");
            }
        }
    }
}

}  // namespace
