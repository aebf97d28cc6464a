// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/alloc_sweep.h"
#include "common/faults.h"
#include "common/log_capture.h"
#include "common/str_parms_text.h"
#include "common/sync.h"
#include "osal/str_parms.h"
#include "platform_log.h"

namespace {

using osaltest::kLogDebug;
using osaltest::kLogError;
using osaltest::kLogWarn;
using osaltest::LogCapture;
using osaltest::Printed;

// A set's entries in key order.
using Entries = std::vector<std::pair<std::string, std::string>>;

// One expected log record. The format string and the finished text are compared separately, so a
// library line that reads the same but comes from a different format string still fails.
struct Line {
    int level;
    std::string fmt;
    std::string text;
};

// Builds the expected text for the overload above that prints a real set. It does not sort, so
// callers must list entries in byte order of their keys. For example, {"a", "1"} and {"b", ""}
// give "a=1;b=", and no entries give an empty text.
std::string Printed(const Entries &entries)
{
    std::string text;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The separator goes before each entry but the first, so the text never ends in a ";" that
        // belongs to no entry.
        text += (i == 0 ? "" : ";") + entries[i].first + "=" + entries[i].second;
    }
    return text;
}

// Owns a set, so that a failing expectation does not leak it.
struct SetPtr {
    // May be null, since a failed create or parse is stored here before the test checks it.
    StrParms *p;
    explicit SetPtr(StrParms *parms) : p(parms) {}
    ~SetPtr()
    {
        // StrParmsDestroy logs an error line when it is given null, so a null set is skipped here
        // and adds no stray line to a capture that is still open.
        if (p != nullptr) {
            StrParmsDestroy(p);
        }
    }
    // A copy would destroy the same set a second time when it went out of scope.
    SetPtr(const SetPtr &) = delete;
    SetPtr &operator=(const SetPtr &) = delete;
};

// The set holds exactly `want`: each value reads back through a buffer of its
// exact size, and the printed text (or its refusal beyond 255 characters)
// rules out any other entry. Logs one line when the text is too long.
void ExpectSet(const StrParms *parms, const Entries &want)
{
    for (const auto &entry : want) {
        SCOPED_TRACE("key \"" + entry.first + "\"");
        std::vector<char> out(entry.second.size() + 1, 'x');
        // A value of n characters gets n + 1 bytes, the smallest size StrParmsGetStr accepts:
        // "two" is read through 4 bytes. A failed assertion here leaves only this helper, and the
        // calling test goes on.
        ASSERT_EQ(StrParmsGetStr(parms, entry.first.c_str(), out.data(), static_cast<int>(out.size())),
                  0);
        EXPECT_EQ(std::string(out.data()), entry.second);
    }
    const std::string text = Printed(want);
    bool printed = false;
    const std::string got = Printed(parms, &printed);
    // 255 characters and the terminator fill the 256 bytes that StrParmsToStr hands out, so this
    // limit must move together with that buffer size.
    if (text.size() <= 255) {
        EXPECT_TRUE(printed);
        EXPECT_EQ(got, text);
    } else {
        EXPECT_FALSE(printed);
    }
}

// Compares the captured lines one by one and in order. An empty `want` therefore demands that the
// calls logged nothing, which is how the tests check silent success.
void ExpectLines(const LogCapture &log, const std::vector<Line> &want)
{
    const auto lines = log.Lines();
    // This has to stop the helper on a mismatch, because the loop below indexes `lines` by the
    // size of `want` and would run past a shorter capture. The message shows what was logged
    // instead.
    ASSERT_EQ(lines.size(), want.size()) << testing::PrintToString(log.Texts());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(lines[i].level, want[i].level);
        EXPECT_EQ(lines[i].fmt, want[i].fmt);
        EXPECT_EQ(lines[i].text, want[i].text);
        EXPECT_FALSE(lines[i].tag.has_value());
    }
}

// The first string of each constant is the raw format and the second is that format with the
// function name filled in. Trailing blanks and newlines are part of the comparison, so they must
// follow the library's strings byte for byte.
const Line kBareKeyWarning{kLogWarn, "%s: The parameter does not contain value. ",
                           "StrParmsCreateStr: The parameter does not contain value. "};
const Line kKeyNotFound{kLogError, "%s: key not find ! \n", "StrParmsGetStr: key not find ! \n"};
// The numeric getters are expected to give this line and the one above too, still with
// StrParmsGetStr as the function name, because that is where their reads fail.
const Line kGetStrCopyFailed{kLogError, "strcpy_s fail %s", "strcpy_s fail StrParmsGetStr"};
const Line kPrintTooLong{kLogError, "%s: strcpy_s failed \n", "StrParmsToStr: strcpy_s failed \n"};

// ---------------------------------------------------------------- parsing

TEST(StrParmsParseTest, TextsGiveTheirSetsAndLines)
{
    // `want` is in key order, whatever the order in `text`, because ExpectSet joins it as it
    // stands and compares it with the printed set.
    struct Case {
        std::string text;
        Entries want;
        std::vector<Line> lines;
    };
    const std::string longKey(40, 'K');
    const std::string longValue(100, 'v');
    // Leading "=" signs of a segment are skipped, the key runs to the next "=", and the rest is
    // the value. So "==v=1" gives v with "1", while "k==" gives k with "=". When a key comes twice
    // the later segment wins, even with an empty value: "a=1;b=2;a=" leaves a empty.
    const std::vector<Case> cases = {
        {"a=1;b=2", {{"a", "1"}, {"b", "2"}}, {}},
        {";;b=2;;a=1;", {{"a", "1"}, {"b", "2"}}, {}},
        {"a=1;a=3", {{"a", "3"}}, {}},
        {"a=1;b=2;a=", {{"a", ""}, {"b", "2"}}, {}},
        {"k=x=y;m==z", {{"k", "x=y"}, {"m", "=z"}}, {}},
        {"k==", {{"k", "="}}, {}},
        {"a=;b", {{"a", ""}, {"b", ""}}, {}},
        {"k=", {{"k", ""}}, {}},
        {"a;b=1", {{"a", ""}, {"b", "1"}}, {}},
        {"=v;w=2", {{"v", ""}, {"w", "2"}}, {}},
        {"==v=1", {{"v", "1"}}, {}},
        {" a = 1 ", {{" a ", " 1 "}}, {}},
        // A segment of nothing but "=" has no key and is skipped.
        {"a=1;=;b=2", {{"a", "1"}, {"b", "2"}}, {}},
        {"===", {}, {}},
        {";=;==;", {}, {}},
        // Without any "=", the whole text is the key.
        {"a;b", {{"a;b", ""}}, {kBareKeyWarning}},
        {"abc", {{"abc", ""}}, {kBareKeyWarning}},
        {";;", {{";;", ""}}, {kBareKeyWarning}},
        {"", {{"", ""}}, {kBareKeyWarning}},
        {longKey, {{longKey, ""}}, {kBareKeyWarning}},
        // Byte order of keys, whatever the text order.
        {"b=2;B=1;ab=4;a=3;A=0", {{"A", "0"}, {"B", "1"}, {"a", "3"}, {"ab", "4"}, {"b", "2"}}, {}},
        {"\xff=1;\x7f=2;\x01=3", {{"\x01", "3"}, {"\x7f", "2"}, {"\xff", "1"}}, {}},
        {longKey + "=" + longValue + ";" + longKey + "=x", {{longKey, "x"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        // The capture must be open before the parse, or the bare-key warning would be missed. It
        // is declared before the set, so it also outlives the set's destruction.
        LogCapture log;
        SetPtr parms(StrParmsCreateStr(c.text.c_str()));
        ASSERT_NE(parms.p, nullptr);
        // The lines are checked before the set, because ExpectSet itself makes the library log
        // when the expected text is too long to print.
        ExpectLines(log, c.lines);
        ExpectSet(parms.p, c.want);
    }
}

// Parses a text, prints the set, and parses that print again. The second set is compared with a
// written-out expectation, not with the first set, so that changes on the way are pinned down as
// well.
TEST(StrParmsParseTest, PrintAndParseAgainKeepsExactlyTheRoundTrippableSets)
{
    struct Case {
        std::string text;
        std::string printed;
        Entries reparsed;  // the set parsed from `printed`
    };
    // The last two cases show how a set changes. The empty text parses to one entry with an empty
    // key and prints as "=", which the second parse skips as a segment without a key. "a;b" is a
    // single key at first, but its print "a;b=" contains an "=", so the second parse splits it at
    // the ";".
    const std::vector<Case> cases = {
        // Round-trippable: not empty, fits, keys without "=" or ";" and not
        // empty, values without ";" (a value may hold "=").
        {"b=2;a=1", "a=1;b=2", {{"a", "1"}, {"b", "2"}}},
        {"k==x=", "k==x=", {{"k", "=x="}}},
        {"x=;y", "x=;y=", {{"x", ""}, {"y", ""}}},
        {"abc", "abc=", {{"abc", ""}}},
        // Outside that class the set changes.
        {"", "=", {}},
        {"a;b", "a;b=", {{"a", ""}, {"b", ""}}},
    };
    LogCapture log;  // the bare-key warnings, checked elsewhere
    for (const Case &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        SetPtr first(StrParmsCreateStr(c.text.c_str()));
        ASSERT_NE(first.p, nullptr);
        const std::string printed = Printed(first.p);
        EXPECT_EQ(printed, c.printed);
        SetPtr second(StrParmsCreateStr(printed.c_str()));
        ASSERT_NE(second.p, nullptr);
        ExpectSet(second.p, c.reparsed);
    }
}

// --------------------------------------------------------------- printing

TEST(StrParmsPrintTest, TextIsWholeUpTo255CharactersOrNotAtAll)
{
    struct Case {
        Entries entries;
        bool prints;
    };
    // The signs count as well as the keys and values. With two entries of one-letter keys, 125 and
    // 125 value characters make 1+1+125+1+1+1+125 = 255, which still prints, and one more
    // character is refused.
    const std::vector<Case> cases = {
        {{{"k", std::string(253, 'v')}}, true},                                      // 255
        {{{"k", std::string(254, 'v')}}, false},                                     // 256
        {{{"k", std::string(1000, 'v')}}, false},                                    // far beyond
        {{{"a", std::string(125, 'x')}, {"b", std::string(125, 'y')}}, true},        // 255
        {{{"a", std::string(125, 'x')}, {"b", std::string(126, 'y')}}, false},       // 256
        {{{std::string(254, 'k'), ""}}, true},                                       // key, "="
        {{{std::string(255, 'k'), ""}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(Printed(c.entries).size()) + " characters");
        SetPtr parms(StrParmsCreate());
        ASSERT_NE(parms.p, nullptr);
        for (const auto &entry : c.entries) {
            ASSERT_EQ(StrParmsAddStr(parms.p, entry.first.c_str(), entry.second.c_str()), 0);
        }
        // Opened after the set is filled, so that the lines checked below can come only from
        // printing.
        LogCapture log;
        char *text = StrParmsToStr(parms.p);
        if (c.prints) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), Printed(c.entries));
            ExpectLines(log, {});
        } else {
            // A text that is too long gives null and one error line, not a shortened text.
            EXPECT_EQ(text, nullptr);
            ExpectLines(log, {kPrintTooLong});
        }
        std::free(text);
        // Printing changed nothing.
        for (const auto &entry : c.entries) {
            std::string out(entry.second.size() + 1, 'x');
            EXPECT_EQ(StrParmsGetStr(parms.p, entry.first.c_str(), out.data(),
                                     static_cast<int>(out.size())),
                      0);
            // `out` is one character longer than the value, and that last character is the
            // terminator. Comparing through c_str() stops there, while comparing the string itself
            // would fail on its length.
            EXPECT_EQ(out.c_str(), entry.second);
        }
    }
}

// StrParmsToStr gives ownership of its result to the caller, who must release it with free. The
// buffer has its full size even for a set without entries.
TEST(StrParmsPrintTest, EachPrintIsANewBufferOf256Bytes)
{
    SetPtr empty(StrParmsCreate());
    ASSERT_NE(empty.p, nullptr);
    SetPtr full(StrParmsCreateStr("b=2;a=1"));
    ASSERT_NE(full.p, nullptr);
    LogCapture log;
    for (StrParms *parms : {empty.p, full.p}) {
        char *first = StrParmsToStr(parms);
        char *second = StrParmsToStr(parms);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Both buffers are still held at this point, so equal addresses would mean that the two
        // calls share storage.
        EXPECT_NE(first, second);
        EXPECT_STREQ(first, parms == empty.p ? "" : "a=1;b=2");
        // The text comparisons have to come before the fills below, which overwrite the
        // terminators.
        EXPECT_STREQ(first, second);
        // Every byte is the caller's (an overrun shows under AddressSanitizer).
        std::memset(first, 'x', 256);
        std::memset(second, 'y', 256);
        std::free(first);
        std::free(second);
    }
    ExpectLines(log, {});
}

TEST(StrParmsDumpTest, LogsOneDebugLinePerEntryInKeyOrder)
{
    SetPtr parms(StrParmsCreateStr("b=2;c=;a=1"));
    ASSERT_NE(parms.p, nullptr);
    SetPtr empty(StrParmsCreate());
    ASSERT_NE(empty.p, nullptr);
    LogCapture log;
    StrParmsDump(parms.p);
    // An empty set logs nothing, so the three lines expected below must all come from the first
    // call.
    StrParmsDump(empty.p);
    const std::string fmt = "key: %s  value: %s \n";
    ExpectLines(log, {{kLogDebug, fmt, "key: a  value: 1 \n"},
                      {kLogDebug, fmt, "key: b  value: 2 \n"},
                      {kLogDebug, fmt, "key: c  value:  \n"}});
}

// --------------------------------------------------------- null arguments

TEST(StrParmsNullTest, EveryFunctionRefusesNullWithItsLineAndKeepsTheSet)
{
    // The set holds a real entry "a", so the calls with just one null argument would have
    // something to read, replace or delete if the check for null came too late.
    SetPtr parms(StrParmsCreateStr("a=1"));
    ASSERT_NE(parms.p, nullptr);
    StrParms *p = parms.p;
    // These starting values differ from what a successful read of "a" would store, which is "1" or
    // 1, and from zero. If a refused call writes to its output, the checks after the loop show it.
    char buf[8] = "keep";
    int i = 7;
    float f = 7.0f;
    constexpr long kNull = 0;  // what a call that returns a pointer gave
    const std::string invalid = "%s: Invalid input parameter.";
    const std::string isNull = "%s: strParms is null";
    // Brings functions of different result types under one signature. Integers are widened to
    // long, pointers go through `ptr`, and the void functions use the comma operator to yield 0,
    // so for those the log line is the real check.
    struct Case {
        const char *what;
        std::function<long()> call;
        long want;
        std::string fmt;
        std::string text;
    };
    // Turns a returned pointer into a number, so that null compares equal to kNull.
    auto ptr = [](const void *q) { return static_cast<long>(reinterpret_cast<intptr_t>(q)); };
    // The formats of StrParmsGetInt and StrParmsGetFloat spell out the function name after the
    // "%s", so the name appears twice in their finished lines. The doubled name is what the
    // library logs.
    const std::vector<Case> cases = {
        {"CreateStr", [&] { return ptr(StrParmsCreateStr(nullptr)); }, kNull, invalid,
         "StrParmsCreateStr: Invalid input parameter."},
        {"ToStr", [&] { return ptr(StrParmsToStr(nullptr)); }, kNull, isNull,
         "StrParmsToStr: strParms is null"},
        {"Dump", [&] { return StrParmsDump(nullptr), 0L; }, 0, isNull, "StrParmsDump: strParms is null"},
        {"Destroy", [&] { return StrParmsDestroy(nullptr), 0L; }, 0, isNull,
         "StrParmsDestroy: strParms is null"},
        {"AddStr set", [&] { return long{StrParmsAddStr(nullptr, "a", "2")}; }, -22, invalid,
         "StrParmsAddStr: Invalid input parameter."},
        {"AddStr key", [&] { return long{StrParmsAddStr(p, nullptr, "2")}; }, -22, invalid,
         "StrParmsAddStr: Invalid input parameter."},
        {"AddStr value", [&] { return long{StrParmsAddStr(p, "a", nullptr)}; }, -22, invalid,
         "StrParmsAddStr: Invalid input parameter."},
        {"AddInt set", [&] { return long{StrParmsAddInt(nullptr, "a", 2)}; }, -22, invalid,
         "StrParmsAddInt: Invalid input parameter."},
        {"AddInt key", [&] { return long{StrParmsAddInt(p, nullptr, 2)}; }, -22, invalid,
         "StrParmsAddInt: Invalid input parameter."},
        {"AddFloat set", [&] { return long{StrParmsAddFloat(nullptr, "a", 2)}; }, -22, invalid,
         "StrParmsAddFloat: Invalid input parameter."},
        {"AddFloat key", [&] { return long{StrParmsAddFloat(p, nullptr, 2)}; }, -22, invalid,
         "StrParmsAddFloat: Invalid input parameter."},
        {"GetStr set", [&] { return long{StrParmsGetStr(nullptr, "a", buf, 8)}; }, -22, invalid,
         "StrParmsGetStr: Invalid input parameter."},
        {"GetStr key", [&] { return long{StrParmsGetStr(p, nullptr, buf, 8)}; }, -22, invalid,
         "StrParmsGetStr: Invalid input parameter."},
        // The size is not examined before the buffer.
        {"GetStr out", [&] { return long{StrParmsGetStr(p, "a", nullptr, -1)}; }, -22, invalid,
         "StrParmsGetStr: Invalid input parameter."},
        {"GetInt set", [&] { return long{StrParmsGetInt(nullptr, "a", &i)}; }, -22,
         "%s: StrParmsGetInt Invalid input parameter.",
         "StrParmsGetInt: StrParmsGetInt Invalid input parameter."},
        {"GetInt key", [&] { return long{StrParmsGetInt(p, nullptr, &i)}; }, -22,
         "%s: StrParmsGetInt Invalid input parameter.",
         "StrParmsGetInt: StrParmsGetInt Invalid input parameter."},
        {"GetInt out", [&] { return long{StrParmsGetInt(p, "a", nullptr)}; }, -22,
         "%s: StrParmsGetInt Invalid input parameter.",
         "StrParmsGetInt: StrParmsGetInt Invalid input parameter."},
        {"GetFloat set", [&] { return long{StrParmsGetFloat(nullptr, "a", &f)}; }, -22,
         "%s: StrParmsGetFloat Invalid input parameter.",
         "StrParmsGetFloat: StrParmsGetFloat Invalid input parameter."},
        {"GetFloat key", [&] { return long{StrParmsGetFloat(p, nullptr, &f)}; }, -22,
         "%s: StrParmsGetFloat Invalid input parameter.",
         "StrParmsGetFloat: StrParmsGetFloat Invalid input parameter."},
        {"GetFloat out", [&] { return long{StrParmsGetFloat(p, "a", nullptr)}; }, -22,
         "%s: StrParmsGetFloat Invalid input parameter.",
         "StrParmsGetFloat: StrParmsGetFloat Invalid input parameter."},
        {"Del set", [&] { return StrParmsDel(nullptr, "a"), 0L; }, 0, invalid,
         "StrParmsDel: Invalid input parameter."},
        {"Del key", [&] { return StrParmsDel(p, nullptr), 0L; }, 0, invalid,
         "StrParmsDel: Invalid input parameter."},
        {"HasKey set", [&] { return long{StrParmsHasKey(nullptr, "a")}; }, -22, invalid,
         "StrParmsHasKey: Invalid input parameter."},
        {"HasKey key", [&] { return long{StrParmsHasKey(p, nullptr)}; }, -22, invalid,
         "StrParmsHasKey: Invalid input parameter."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that exactly one line is demanded from each call and not
        // just a matching total.
        LogCapture log;
        EXPECT_EQ(c.call(), c.want);
        ExpectLines(log, {{kLogError, c.fmt, c.text}});
    }
    // Checked once after the whole table: no refused call may have touched an output or the set.
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(f, 7.0f);
    ExpectSet(p, {{"a", "1"}});
}

// ------------------------------------------------------------ typed access

TEST(StrParmsAddTest, ReplacingKeepsTheEntryCountAndPlace)
{
    // The key "b" is replaced twice with values of different lengths and must keep its place
    // between "a" and "c".
    SetPtr parms(StrParmsCreateStr("b=2;a=1;c=3"));
    ASSERT_NE(parms.p, nullptr);
    LogCapture log;
    EXPECT_EQ(StrParmsAddStr(parms.p, "b", "two"), 0);
    EXPECT_EQ(StrParmsAddStr(parms.p, "", ""), 0);
    EXPECT_EQ(StrParmsAddStr(parms.p, "e", ""), 0);
    EXPECT_EQ(StrParmsAddStr(parms.p, "b", "zwei"), 0);
    ExpectLines(log, {});
    // An empty key is an ordinary entry when it is added directly, and it sorts first. The set
    // prints as "=;a=1;b=zwei;c=3;e=", which also proves that replacing "b" left no second entry.
    ExpectSet(parms.p, {{"", ""}, {"a", "1"}, {"b", "zwei"}, {"c", "3"}, {"e", ""}});
}

TEST(StrParmsAddTest, NumbersAreStoredAsTheirDecimalText)
{
    // `add` receives a new set for each case and stores one number under "n". `text` is the exact
    // string that must then be found there.
    struct Case {
        const char *what;
        std::function<int(StrParms *)> add;
        std::string text;
    };
    // Floats are written with six decimals, without an exponent and without dropping zeros: 2.0f
    // becomes "2.000000" and 0.1234567f is rounded to "0.123457". FLT_MAX needs 39 digits before
    // the point and 46 characters in total, so this case also tests the room set aside for the
    // conversion.
    const std::vector<Case> cases = {
        {"int -5", [](StrParms *p) { return StrParmsAddInt(p, "n", -5); }, "-5"},
        {"int 0", [](StrParms *p) { return StrParmsAddInt(p, "n", 0); }, "0"},
        {"int min", [](StrParms *p) { return StrParmsAddInt(p, "n", INT_MIN); }, "-2147483648"},
        {"int max", [](StrParms *p) { return StrParmsAddInt(p, "n", INT_MAX); }, "2147483647"},
        {"float 1.5", [](StrParms *p) { return StrParmsAddFloat(p, "n", 1.5f); }, "1.500000"},
        {"float 2", [](StrParms *p) { return StrParmsAddFloat(p, "n", 2.0f); }, "2.000000"},
        {"float -0.25", [](StrParms *p) { return StrParmsAddFloat(p, "n", -0.25f); }, "-0.250000"},
        {"float rounded", [](StrParms *p) { return StrParmsAddFloat(p, "n", 0.1234567f); },
         "0.123457"},
        {"float 1e10", [](StrParms *p) { return StrParmsAddFloat(p, "n", 1e10f); },
         "10000000000.000000"},
        {"float max", [](StrParms *p) { return StrParmsAddFloat(p, "n", FLT_MAX); },
         "340282346638528859811704183484516925440.000000"},
        {"float inf", [](StrParms *p) { return StrParmsAddFloat(p, "n", INFINITY); }, "inf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // "n" already exists, so each add replaces an old value that is not a number, and "z"
        // shows that the neighbouring entry is left alone.
        SetPtr parms(StrParmsCreateStr("n=old;z=1"));
        ASSERT_NE(parms.p, nullptr);
        LogCapture log;
        EXPECT_EQ(c.add(parms.p), 0);
        ExpectLines(log, {});
        ExpectSet(parms.p, {{"n", c.text}, {"z", "1"}});
    }
    // And the other way: a text value reads as a number.
    SetPtr parms(StrParmsCreateStr("seven=7;f=0.1234567"));
    ASSERT_NE(parms.p, nullptr);
    int i = 0;
    EXPECT_EQ(StrParmsGetInt(parms.p, "seven", &i), 0);
    EXPECT_EQ(i, 7);
    // Replaces the parsed text "0.1234567" with the six-decimal form, so the value read back is
    // the rounded one. Storing a float and reading it again can lose digits.
    ASSERT_EQ(StrParmsAddFloat(parms.p, "f", 0.1234567f), 0);
    float f = 0;
    EXPECT_EQ(StrParmsGetFloat(parms.p, "f", &f), 0);
    EXPECT_EQ(f, 0.123457f);
}

TEST(StrParmsGetStrTest, CopiesOnlyWhenTheValueAndItsNulFit)
{
    struct Case {
        std::string value;
        int len;
        int want;
        const char *buffer;  // what the buffer holds afterwards
    };
    // `len` must be at least the value's length plus one: "hello" is copied with 6 and refused
    // with 5. A refusal with a positive size still writes a terminator at the front, while a size
    // of zero or below must leave the buffer untouched.
    const std::vector<Case> cases = {
        {"hello", 6, 0, "hello"},
        {"hello", 64, 0, "hello"},
        {"", 1, 0, ""},
        {"hello", 5, -22, ""},      // too small: left empty
        {"hello", 1, -22, ""},
        {"hello", 0, -22, "keep"},  // no size: not written
        {"hello", -1, -22, "keep"},
        {"hello", INT_MIN, -22, "keep"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("value \"" + c.value + "\", size " + std::to_string(c.len));
        SetPtr parms(StrParmsCreate());
        ASSERT_NE(parms.p, nullptr);
        ASSERT_EQ(StrParmsAddStr(parms.p, "k", c.value.c_str()), 0);
        // Exactly the bytes the size allows, so an overrun shows under AddressSanitizer.
        const size_t size = c.len > 0 ? static_cast<size_t>(c.len) : 5;
        // For sizes of zero or below the buffer still has 5 real bytes, so that an unwanted write
        // changes something that can be seen.
        std::vector<char> out(size, 'x');
        // "keep" and its terminator take 5 bytes. The one-byte buffer is too small for it and
        // starts with the 'x' fill instead.
        if (size >= 5) {
            std::strcpy(out.data(), "keep");
        }
        LogCapture log;
        EXPECT_EQ(StrParmsGetStr(parms.p, "k", out.data(), c.len), c.want);
        // The length is bounded by the buffer, because a call that wrote nothing into a one-byte
        // buffer would leave it without a terminator.
        EXPECT_EQ(std::string(out.data(), strnlen(out.data(), size)), c.buffer);
        ExpectLines(log, c.want == 0 ? std::vector<Line>{} : std::vector<Line>{kGetStrCopyFailed});
        ExpectSet(parms.p, {{"k", c.value}});
    }
}

TEST(StrParmsGetTest, AbsentKeyLeavesOutputsAndLogsOnlyTheStrParmsGetStrLine)
{
    SetPtr parms(StrParmsCreateStr("a=1;ab=2"));
    ASSERT_NE(parms.p, nullptr);
    // Near misses of the stored keys "a" and "ab": a key that is merely the end of one, an empty
    // key, another letter case, and a trailing blank. None of them may match.
    for (const char *key : {"b", "", "A", "a "}) {
        SCOPED_TRACE(std::string("key \"") + key + "\"");
        char buf[8] = "keep";
        int i = 7;
        float f = 7.0f;
        LogCapture log;
        EXPECT_EQ(StrParmsGetStr(parms.p, key, buf, sizeof(buf)), -2);
        // StrParmsGetStr tells an absent key apart with -2, but the numeric getters answer -22,
        // the same code as for a null argument. A caller who needs the difference has to ask
        // StrParmsHasKey.
        EXPECT_EQ(StrParmsGetInt(parms.p, key, &i), -22);
        EXPECT_EQ(StrParmsGetFloat(parms.p, key, &f), -22);
        EXPECT_EQ(StrParmsHasKey(parms.p, key), 0);
        // Four calls but three lines: StrParmsHasKey treats an absent key as a normal answer and
        // logs nothing.
        ExpectLines(log, {kKeyNotFound, kKeyNotFound, kKeyNotFound});
        EXPECT_STREQ(buf, "keep");
        EXPECT_EQ(i, 7);
        EXPECT_EQ(f, 7.0f);
    }
}

TEST(StrParmsGetTest, IntegersReadAsAtoiWithinRangeAndClampBeyond)
{
    struct Case {
        std::string text;
        int want;
    };
    // Blanks and one sign are skipped, then decimal digits are read up to the first other
    // character, so "0x10" gives 0 and "3.9" gives 3. Text without a number gives 0 and still
    // counts as success, so a caller cannot tell "abc" from "0" by the result.
    const std::vector<Case> cases = {
        {"12abc", 12}, {" 42", 42}, {"\t\n\v\f\r 5", 5}, {"abc", 0}, {"", 0}, {"-7", -7},
        {"+8", 8}, {"- 5", 0}, {"0x10", 0}, {"1e3", 1}, {"007", 7}, {"3.9", 3},
        {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
        {"2147483648", INT_MAX}, {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX}, {"-99999999999999999999999999", INT_MIN},
        {"4294967297", INT_MAX},  // the low 32 bits would read as 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        SetPtr parms(StrParmsCreate());
        ASSERT_NE(parms.p, nullptr);
        ASSERT_EQ(StrParmsAddStr(parms.p, "k", c.text.c_str()), 0);
        // No case expects this number, so a call that reports success without storing a value is
        // caught.
        int got = -12345;
        LogCapture log;
        EXPECT_EQ(StrParmsGetInt(parms.p, "k", &got), 0);
        EXPECT_EQ(got, c.want);
        ExpectLines(log, {});
    }
}

TEST(StrParmsGetTest, FloatsReadAsAtofRoundedToFloat)
{
    struct Case {
        std::string text;
        float want;
    };
    // Unlike the integer getter, this one accepts hexadecimal text, so "0x10" gives 16. 1e-50 and
    // 1e300 fit a double but not a float, so they become 0 and infinity, and the call still
    // succeeds.
    const std::vector<Case> cases = {
        {"1.5", 1.5f}, {"1e3", 1000.0f}, {" -2.5x", -2.5f}, {"abc", 0.0f}, {"", 0.0f},
        {"0.123457", 0.123457f}, {"0x10", 16.0f}, {"1e-50", 0.0f}, {"1e300", INFINITY},
        {"-inf", -INFINITY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        SetPtr parms(StrParmsCreate());
        ASSERT_NE(parms.p, nullptr);
        ASSERT_EQ(StrParmsAddStr(parms.p, "k", c.text.c_str()), 0);
        float got = -12345.0f;
        LogCapture log;
        EXPECT_EQ(StrParmsGetFloat(parms.p, "k", &got), 0);
        EXPECT_EQ(got, c.want);
        ExpectLines(log, {});
    }
}

TEST(StrParmsGetTest, NumericReadsTakeValuesOfUpTo255Characters)
{
    SetPtr parms(StrParmsCreate());
    ASSERT_NE(parms.p, nullptr);
    // The digits stand at the very end, so cutting off one character would turn 421 into 42. That
    // way a silent truncation cannot pass for a correct read.
    const std::string fits = std::string(252, ' ') + "421";                           // 255
    const std::string tooLong = std::string(253, ' ') + "421";                        // 256
    ASSERT_EQ(StrParmsAddStr(parms.p, "fits", fits.c_str()), 0);
    ASSERT_EQ(StrParmsAddStr(parms.p, "long", tooLong.c_str()), 0);
    LogCapture log;
    int i = 0;
    float f = 0;
    EXPECT_EQ(StrParmsGetInt(parms.p, "fits", &i), 0);
    EXPECT_EQ(i, 421);
    EXPECT_EQ(StrParmsGetFloat(parms.p, "fits", &f), 0);
    EXPECT_EQ(f, 421.0f);
    ExpectLines(log, {});
    // The outputs still hold 421 from the successful reads, so they are set again to show that the
    // refused reads below leave them alone.
    i = 7;
    f = 7.0f;
    EXPECT_EQ(StrParmsGetInt(parms.p, "long", &i), -22);
    EXPECT_EQ(StrParmsGetFloat(parms.p, "long", &f), -22);
    // The failed reads are refused by StrParmsGetStr, whose copy does not fit, so its line appears
    // once for each getter.
    ExpectLines(log, {kGetStrCopyFailed, kGetStrCopyFailed});
    EXPECT_EQ(i, 7);
    EXPECT_EQ(f, 7.0f);
}

TEST(StrParmsKeyTest, HasKeyAndDelMatchWholeKeysOnly)
{
    SetPtr parms(StrParmsCreateStr("a=;ab=2;b=3"));
    ASSERT_NE(parms.p, nullptr);
    LogCapture log;
    EXPECT_EQ(StrParmsHasKey(parms.p, "a"), 1);  // an empty value counts
    EXPECT_EQ(StrParmsHasKey(parms.p, "A"), 0);
    StrParmsDel(parms.p, "x");  // absent: nothing changes, nothing is logged
    StrParmsDel(parms.p, "a ");
    ExpectSet(parms.p, {{"a", ""}, {"ab", "2"}, {"b", "3"}});
    // "a" is also the beginning of "ab", which must survive the deletion.
    StrParmsDel(parms.p, "a");
    EXPECT_EQ(StrParmsHasKey(parms.p, "a"), 0);
    EXPECT_EQ(StrParmsHasKey(parms.p, "ab"), 1);
    // The capture has been open since before the first lookup, so this covers the deletions of
    // absent keys and the reads made by ExpectSet as well.
    ExpectLines(log, {});
    ExpectSet(parms.p, {{"ab", "2"}, {"b", "3"}});
}

// ------------------------------------------------------------ concurrency

TEST(StrParmsThreadTest, ParsesOfOwnSetsAndReadsOfOneSetRunSideBySide)
{
    // The threads only read this set. Adding or deleting while others read is not covered by this
    // test, so it gives no ground for doing that without a lock.
    SetPtr shared(StrParmsCreateStr("rate=48000;gain=0.5;mode=stereo"));
    ASSERT_NE(shared.p, nullptr);
    osaltest::Event start;
    // Mismatches in the threads are added up here and judged once, after the threads have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while threads already run. The rest
        // is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            if (!start.Wait()) {
                wrong++;
                return;
            }
            // For t = 2 the text is ";;t2=2;a=x=y;;b", which holds three entries and prints in key
            // order as "a=x=y;b=;t2=2".
            const std::string own = ";;t" + std::to_string(t) + "=" + std::to_string(t) + ";a=x=y;;b";
            const std::string ownPrinted = "a=x=y;b=;t" + std::to_string(t) + "=" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                StrParms *parms = StrParmsCreateStr(own.c_str());
                char *text = StrParmsToStr(parms);
                // The test for null has to come first, since a std::string must not be compared
                // with a null pointer. The condition adds 1 when it is true and 0 otherwise.
                wrong += text == nullptr || ownPrinted != text;
                std::free(text);
                StrParmsDestroy(parms);
                int rate = 0;
                float gain = 0;
                char mode[8] = "";
                wrong += StrParmsGetInt(shared.p, "rate", &rate) != 0 || rate != 48000;
                wrong += StrParmsGetFloat(shared.p, "gain", &gain) != 0 || gain != 0.5f;
                wrong += StrParmsGetStr(shared.p, "mode", mode, sizeof(mode)) != 0 ||
                         std::string(mode) != "stereo";
                wrong += StrParmsHasKey(shared.p, "mode") != 1;
                text = StrParmsToStr(shared.p);
                wrong += text == nullptr || std::string(text) != "gain=0.5;mode=stereo;rate=48000";
                std::free(text);
            }
        });
    }
    // Set only after the last thread has been created, so that the threads start their loops at
    // about the same time and overlap.
    start.Set();
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// -------------------------------------------------------- running out of memory

TEST(StrParmsMemoryTest, ParsingOutOfMemoryGivesNullOneLineAndNoLeak)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    // Both strings are longer than what common std::string implementations hold without a heap
    // block, so storing them creates allocations that can be made to fail.
    const std::string longKey(40, 'k');
    const std::string longValue(60, 'v');
    // The first text repeats its long key with a value of 120 characters in place of 60, so the
    // sweep also reaches allocations made while an existing entry is being replaced.
    const std::vector<std::string> texts = {
        longKey + "=" + longValue + ";b=2;" + longKey + "=" + longValue + longValue + ";a=" + longValue,
        longKey + ";" + longValue,  // bare key
        "a=1",
    };
    const std::vector<std::string> noSet = {"StrParms memory allocation failure",
                                            "StrParmsCreateStr: str_parms is null"};
    for (const std::string &text : texts) {
        SCOPED_TRACE("text \"" + text + "\"");
        LogCapture log;
        // Lives outside the lambdas because one run of `call` leaves its result here for `failed`
        // or `succeeded` to examine.
        StrParms *parms = nullptr;
        osaltest::SweepCase sweep;
        sweep.lines = {2, {noSet[0], noSet[1], "StrParmsCreateStr: out of memory"}};
        sweep.call = [&] {
            parms = StrParmsCreateStr(text.c_str());
            if (osaltest::AllocationFaultHit() && parms != nullptr) {
                StrParmsDestroy(parms);  // wrongly made: do not count it as leaked
                parms = nullptr;
                ADD_FAILURE() << "a set despite the fault";
            }
        };
        sweep.failed = [&](long n) {
            EXPECT_EQ(parms, nullptr);
            // When the first allocation fails there is no set yet, and both the creation and the
            // parser report it. A later failure happens while the set is being filled and gives a
            // single line, and the partly filled set must not be returned.
            if (n == 1) {
                EXPECT_EQ(log.Texts(), noSet);
            } else {
                EXPECT_EQ(log.Texts(), (std::vector<std::string>{"StrParmsCreateStr: out of memory"}));
            }
        };
        sweep.succeeded = [&] {
            ASSERT_NE(parms, nullptr);
            // A successful run hands the set to the test, which has to destroy it here, or it
            // would count as a leak.
            StrParmsDestroy(parms);
        };
        EXPECT_GE(osaltest::Sweep(log, sweep), 1);
    }
}

TEST(StrParmsMemoryTest, CreateAndPrintOutOfMemoryGiveNullAndTheirLine)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    LogCapture log;
    osaltest::FailAllocationAt(1);
    StrParms *none = StrParmsCreate();
    // The fault is switched off before the first expectation, because the test framework and the
    // capture may allocate for themselves.
    osaltest::FailAllocationAt(0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"StrParms memory allocation failure"}));

    SetPtr parms(StrParmsCreateStr("a=1;b=2"));
    ASSERT_NE(parms.p, nullptr);
    // Drops the line from the failed creation, so that the check below sees only what printing
    // logged.
    log.Clear();
    osaltest::FailAllocationAt(1);
    char *text = StrParmsToStr(parms.p);
    osaltest::FailAllocationAt(0);
    EXPECT_EQ(text, nullptr);
    std::free(text);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"StrParmsToStr: malloc failed"}));
    ExpectSet(parms.p, {{"a", "1"}, {"b", "2"}});
}

TEST(StrParmsMemoryTest, AddingOutOfMemoryGivesMinus22AndLeavesTheSet)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    const std::string longKey(40, 'k');
    const std::string longValue(60, 'v');
    // Built here: the calls under test must be the only ones that allocate.
    const std::string newKey = longKey + "2";
    // `add` must stay free of allocations of its own, or the sweep would hit the test's code in
    // place of the library's.
    struct Case {
        const char *what;
        std::function<int(StrParms *)> add;
    };
    // Each case needs a heap block: a new key of 41 characters, or a value that grows from 1 to 60
    // characters. The numeric cases use the long new key because the text of 5 is short.
    const std::vector<Case> cases = {
        {"new key", [&](StrParms *p) { return StrParmsAddStr(p, newKey.c_str(), longValue.c_str()); }},
        {"longer value", [&](StrParms *p) { return StrParmsAddStr(p, "a", longValue.c_str()); }},
        {"int", [&](StrParms *p) { return StrParmsAddInt(p, newKey.c_str(), 5); }},
        {"float", [&](StrParms *p) { return StrParmsAddFloat(p, newKey.c_str(), 5.0f); }},
    };
    const std::string text = "a=1;" + longKey + "=" + longValue;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One set serves the whole sweep of a case, so each failed add must leave it exactly as it
        // was, or the next attempt would start from a different state.
        SetPtr parms(StrParmsCreateStr(text.c_str()));
        ASSERT_NE(parms.p, nullptr);
        // The set prints as 4 + 40 + 1 + 60 = 105 characters, well under the limit of 255, so
        // comparing the printed text is enough to show any change.
        const std::string before = Printed(parms.p);
        LogCapture log;
        int result = 0;
        osaltest::SweepCase sweep;
        sweep.lines = {1, {"StrParmsAddStr: out of memory"}};
        sweep.call = [&] { result = c.add(parms.p); };
        sweep.failed = [&](long) {
            EXPECT_EQ(result, -22);
            // The same line is expected for the numeric cases, which report a failed allocation
            // under the name of StrParmsAddStr.
            EXPECT_EQ(log.Texts(), (std::vector<std::string>{"StrParmsAddStr: out of memory"}));
            EXPECT_EQ(Printed(parms.p), before);
        };
        sweep.succeeded = [&] { EXPECT_EQ(result, 0); };
        EXPECT_GE(osaltest::Sweep(log, sweep), 1);
    }
}

TEST(StrParmsMemoryTest, ReadingDeletingAndDumpingAllocateNothing)
{
    OSAL_REQUIRE_ALLOC_FAULTS();
    // The keys are long on purpose: a lookup that copied its key into a temporary std::string
    // would need a heap block and show up in the count.
    const std::string longKey(40, 'k');
    const std::string otherKey = longKey + "2";
    const std::string absent(40, 'x');
    SetPtr parms(StrParmsCreateStr((longKey + "=12;" + otherKey + "=3;b=1.5").c_str()));
    ASSERT_NE(parms.p, nullptr);
    LogCapture log;
    char buf[16];
    int i = 0;
    float f = 0;
    osaltest::FailAllocationAt(0);  // counts from here
    EXPECT_EQ(StrParmsGetStr(parms.p, longKey.c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(StrParmsGetStr(parms.p, absent.c_str(), buf, sizeof(buf)), -2);
    EXPECT_EQ(StrParmsGetInt(parms.p, longKey.c_str(), &i), 0);
    EXPECT_EQ(StrParmsGetFloat(parms.p, "b", &f), 0);
    EXPECT_EQ(StrParmsHasKey(parms.p, longKey.c_str()), 1);
    StrParmsDel(parms.p, absent.c_str());
    // This deletion really removes an entry, so freeing is exercised too and must not allocate
    // either.
    StrParmsDel(parms.p, otherKey.c_str());
    StrParmsDump(parms.p);
    // Read directly after the calls under test, so that later statements cannot add to the count.
    EXPECT_EQ(osaltest::AllocationCount(), 0);
    // Shows that the counted reads did their work and did not merely return early without
    // allocating.
    EXPECT_EQ(i, 12);
    EXPECT_EQ(f, 1.5f);
}

}  // namespace
