// SPDX-License-Identifier: Apache-2.0
// osal-logfmt over the built libosal.so: what it lists agrees with the lines
// the library logs; decode and check refuse what does not hold.
#include <dlfcn.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/faults.h"
#include "common/log_capture.h"
#include "common/sync.h"
#include "logfmt_support.h"
#include "osal/backtrace.h"
#include "osal/clock.h"
#include "osal/memfd.h"
#include "osal/msg_queue.h"
#include "osal/str_parms.h"
#include "osal/thread.h"
#include "osal/uevent.h"
#include "printf_check.h"

namespace {

using osaltest::Hex;
using osaltest::Identifier;
using osaltest::LibraryImage;
using osaltest::LibraryPath;
using osaltest::LogCapture;
using osaltest::LogLine;
using osaltest::RunTool;
using osaltest::TempDir;
using osaltest::ToolResult;

// What `list` prints.
struct Listing {
    // Stays 0 when the output has no "build identifier: " line, so a caller that compares it with
    // a logged build identifier sees a mismatch instead of a parse error.
    uint32_t identifier = 0;
    std::string buildId;                      // hexadecimal
    std::map<uint64_t, std::string> formats;  // offset -> escaped text
};

// Sorts the output by line prefix: the two header lines fill identifier and buildId, and any other
// line is taken as a format line. An unexpected line fails an EXPECT and is skipped, so parsing
// goes on and the caller still gets a Listing, perhaps a partly filled one.
Listing ParseListing(const std::string &out)
{
    Listing listing;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("build identifier: ", 0) == 0) {
            // 18 is the length of "build identifier: ", so the parse starts at the number. Base 16
            // accepts it with or without a leading "0x".
            listing.identifier = static_cast<uint32_t>(std::strtoul(line.c_str() + 18, nullptr, 16));
        } else if (line.rfind("build ID: ", 0) == 0) {
            listing.buildId = line.substr(10);
        } else {
            // The first double space ends the offset. The format text may hold double spaces of
            // its own, as "key: %s  value: %s" does, so the search must run from the left.
            const size_t gap = line.find("  ");
            EXPECT_NE(gap, std::string::npos) << "not a format line: " << line;
            if (gap != std::string::npos) {
                // strtoull stops at the blank after the digits, so the whole line can be passed.
                // "0x00001f  %s: x" gives key 0x1f, and gap + 2 skips both blanks to leave "%s:
                // x".
                listing.formats[std::strtoull(line.c_str(), nullptr, 16)] = line.substr(gap + 2);
            }
        }
    }
    return listing;
}

// The level each format is listed with in `list --json`, by offset ("" for
// none).
std::map<uint64_t, std::string> ListedLevels(const std::string &path)
{
    // Reads the JSON by plain text search, not with a parser. This works as long as an entry keeps
    // its "offset" and "level" on one line without blanks after the colons; if the tool changes
    // that layout, this function must change too.
    TempDir dir;
    ToolResult r = RunTool(dir, {"list", "--json", path});
    EXPECT_TRUE(r.exited && r.code == 0) << r.err;
    std::map<uint64_t, std::string> levels;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const size_t offset = line.find("\"offset\":");
        if (offset == std::string::npos) {
            continue;
        }
        const size_t level = line.find("\"level\":\"");
        // Both keys with their punctuation are 9 characters long, hence the two 9s. The offset is
        // decimal here, unlike in the plain listing. With "level":" found at 20 and the closing
        // quote at 34, the name starts at 29 and has 34 - 20 - 9 = 5 characters, as in "error".
        levels[std::strtoull(line.c_str() + offset + 9, nullptr, 10)] =
            level == std::string::npos ? "" : line.substr(level + 9, line.find('"', level + 9) - level - 9);
    }
    return levels;
}

// Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. After a failed run the caller gets an empty or partial Listing, which is
// why the tests assert on its size before they index into it.
Listing ListLibrary(const std::string &path)
{
    TempDir dir;
    ToolResult r = RunTool(dir, {"list", path});
    EXPECT_TRUE(r.exited && r.code == 0) << r.err;
    EXPECT_EQ(r.err, "");
    return ParseListing(r.out);
}

// Waits until a line logged with `format` has arrived.
bool WaitForFormat(const LogCapture &log, const std::string &format)
{
    // One deadline covers the whole search. The time left is worked out anew on each pass, so a
    // steady flow of other lines cannot stretch the wait beyond kGenerousTimeout.
    const auto deadline = std::chrono::steady_clock::now() + osaltest::kGenerousTimeout;
    for (size_t seen = 0;; seen++) {
        const std::vector<LogLine> lines = log.Lines();
        for (const LogLine &line : lines) {
            if (line.fmt == format) {
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Asks for one line more than the snapshot just searched. Lines already rejected therefore
        // do not satisfy the wait, and a line that arrived after the snapshot was taken is not
        // missed.
        if (left.count() <= 0 || !log.WaitForLines(lines.size() + 1, left)) {
            return false;
        }
    }
}

// A worker that runs `body` once, then tells the test.
class OnceThread : public osal::Thread {
public:
    // A plain function pointer, so named functions and lambdas without captures fit. It may be
    // null, in which case Run only sets the event.
    explicit OnceThread(void (*body)(OnceThread &)) : mBody(body) {}
    // Run uses mBody and ran, which are destroyed before the base class destructor runs. Stopping
    // here ends the worker while both still exist, also when a failed ASSERT leaves RunWorker
    // early.
    ~OnceThread() override { Stop(); }
    osaltest::Event ran;

protected:
    bool Run() override
    {
        if (mBody != nullptr) {
            mBody(*this);
        }
        // Set after the body has returned, so whoever wakes from ran.Wait() knows that the body is
        // finished and not merely started.
        ran.Set();
        return false;
    }

private:
    void (*mBody)(OnceThread &);
};

// Starts a worker at `priority` that runs `body` once; returns once it has.
void RunWorker(int priority, void (*body)(OnceThread &))
{
    // The ASSERTs below leave only this helper, not the test that called it. The trigger loop
    // still notices, since it then waits for the expected line.
    OnceThread worker(body);
    ASSERT_EQ(worker.Start("logfmt", static_cast<osal::Thread::Priority>(priority)), 0);
    ASSERT_TRUE(worker.ran.Wait());
    worker.Stop();
}

// No Stop comes between the two calls, so the second Start must be refused whether or not the
// worker's Run has already returned. The null body keeps the worker from logging anything of its
// own.
void StartTwice()
{
    OnceThread worker(nullptr);
    ASSERT_EQ(worker.Start("logfmt", osal::Thread::kPriorityDefault), 0);
    EXPECT_EQ(worker.Start("logfmt", osal::Thread::kPriorityDefault), -17);
    worker.Stop();
}

// Arms the fault for the first thread creation, so Start itself meets it. The check is an EXPECT
// so that control reaches the reset below even when it fails; otherwise the fault setting would
// carry over into the next rows, which start threads too.
void StartRefused()
{
    OnceThread worker(nullptr);
    osaltest::FailPthreadCreateAt(1);
    EXPECT_EQ(worker.Start("logfmt", osal::Thread::kPriorityDefault), -12);
    osaltest::FailPthreadCreateAt(0);
}

// Run calls this on the worker's own thread, which makes the Stop a call from inside. The later
// Stop in RunWorker comes from the outside and ends the worker properly.
void StopItself(OnceThread &self)
{
    self.Stop();
}

// On a thread of the test's own, never the runner's main thread.
void OnOwnThread(void (*body)())
{
    // The join makes the trigger synchronous: body has finished when this returns. A priority that
    // body changes belongs to a thread that ends here, so later rows do not inherit it.
    std::thread(body).join();
}

// One public call per row and a format that a line it logs carries. Every
// line that the call logs is checked against the listing, not only this one.
struct TriggerRow {
    // Used only to label a failure in the trace, never compared with anything the library logs.
    const char *module;
    void (*trigger)();
    // The raw format as the source spells it, with real newlines. It is compared with LogLine::fmt
    // directly, while the listing holds the escaped form.
    const char *format;
};

// Gives QueueMsg a non-null handler. The row that uses it never starts its queue, so the test does
// not depend on the message being handled.
struct NoopHandler : osal::MsgHandlerBase {
    void HandleMsg(const uint64_t &) override {}
};

// clang-format off
const TriggerRow kTriggerRows[] = {
    {"thread", [] { osal::SetThreadName(""); }, "%s: ThreadName can't be empty."},
    {"thread", [] { OnOwnThread([] { osal::SetThreadPriority(osal::GetThreadId(), 0); }); }, "%s: pthread_setschedparam failed: %d"},
    {"thread", [] { StartTwice(); }, "%s:  Thread %s is not stop, ignore!"},
    {"thread", [] { StartRefused(); }, "%s: Create thread %s failed!"},
    {"thread", [] { RunWorker(0, nullptr); }, "%s, SetThreadPriority ret:%d, mId:%d"},
    {"thread", [] { RunWorker(osal::Thread::kPriorityDefault, StopItself); }, "%s: Thread %s is not allowed to stop itself"},
    {"msg_queue", [] { NoopHandler h; osal::MsgQueue q; q.QueueMsg(&h, 0); }, "%s: QueueMsg thread not start!"},
    {"msg_queue", [] { osal::MsgQueue q; q.Start("logfmt", osal::Thread::kPriorityDefault); q.Start("logfmt", osal::Thread::kPriorityDefault); q.Stop(); }, "%s: MsgProcessor %s is not stop, ignored!"},
    {"time", [] { osal::GetTimeByClockType(99); }, "GetTimeByClockType failed! clockType: %d"},
    {"str_parms", [] { StrParmsCreateStr(nullptr); }, "%s: Invalid input parameter."},
    {"str_parms", [] { StrParmsDestroy(StrParmsCreateStr("bare")); }, "%s: The parameter does not contain value. "},
    {"str_parms", [] { std::free(StrParmsToStr(nullptr)); }, "%s: strParms is null"},
    {"str_parms", [] { StrParmsDump(nullptr); }, "%s: strParms is null"},
    {"str_parms", [] { StrParmsDestroy(nullptr); }, "%s: strParms is null"},
    {"str_parms", [] { StrParms *p = StrParmsCreateStr("k=v"); StrParmsDump(p); StrParmsDestroy(p); }, "key: %s  value: %s \n"},
    {"str_parms", [] { StrParms *p = StrParmsCreate(); StrParmsAddStr(p, "k", std::string(300, 'v').c_str()); std::free(StrParmsToStr(p)); StrParmsDestroy(p); }, "%s: strcpy_s failed \n"},
    {"str_parms", [] { StrParmsAddStr(nullptr, "k", "v"); }, "%s: Invalid input parameter."},
    {"str_parms", [] { StrParmsAddInt(nullptr, "k", 1); }, "%s: Invalid input parameter."},
    {"str_parms", [] { StrParmsAddFloat(nullptr, "k", 1.0f); }, "%s: Invalid input parameter."},
    {"str_parms", [] { StrParmsGetStr(nullptr, "k", nullptr, 0); }, "%s: Invalid input parameter."},
    {"str_parms", [] { StrParms *p = StrParmsCreate(); char b[8]; StrParmsGetStr(p, "k", b, sizeof b); StrParmsDestroy(p); }, "%s: key not find ! \n"},
    {"str_parms", [] { StrParms *p = StrParmsCreateStr("k=value"); char b[4]; StrParmsGetStr(p, "k", b, sizeof b); StrParmsDestroy(p); }, "strcpy_s fail %s"},
    {"str_parms", [] { StrParmsGetInt(nullptr, "k", nullptr); }, "%s: StrParmsGetInt Invalid input parameter."},
    {"str_parms", [] { StrParmsGetFloat(nullptr, "k", nullptr); }, "%s: StrParmsGetFloat Invalid input parameter."},
    {"str_parms", [] { StrParmsDel(nullptr, "k"); }, "%s: Invalid input parameter."},
    {"str_parms", [] { StrParmsHasKey(nullptr, "k"); }, "%s: Invalid input parameter."},
    {"backtrace", [] { DumpBacktrace(); }, "%{public}d: %{public}p  %{public}s  %{public}s"},
    {"uevent", [] { UeventNextEvent(nullptr, 0); }, "%s: buffer or bufferLength is null"},
    {"memfd", [] { osal::MemfdCreateRegion("", 0); }, "Is memfd name: %s  empty or size: %zd less than zero?"},
    {"memfd", [] { osal::MemfdCreateRegion(std::string(300, 'n'), 4096); }, "%s(%s, %zd) failed: %d."},
    {"memfd", [] { osal::MemfdIsValid(-1); }, "Invalid memfd: %d"},
    {"memfd", [] { osal::MemfdGetRegionSize(-1); }, "Invalid memfd: %d"},
    {"memfd", [] { osal::MemfdSetProtRegion(-1, PROT_READ); }, "Invalid memfd: %d"},
    {"memfd", [] { int fd = osal::MemfdCreateRegion("logfmt", 4096); osal::MemfdSetProtRegion(fd, PROT_READ | PROT_WRITE); close(fd); }, "Only proceed if the fd needs to be write-protected."},
};
// clang-format on

std::string RealPath(const std::string &path)
{
    // With a null buffer, realpath allocates the result itself, so it must be freed here; free
    // accepts the null of a failed call, which yields an empty string.
    char *resolved = realpath(path.c_str(), nullptr);
    std::string result = resolved != nullptr ? resolved : "";
    std::free(resolved);
    return result;
}

TEST(LogfmtListTest, ListAgreesOffsetForOffsetWithTheLinesThePublicCallsLog)
{
    // dladdr names the file from which SetThreadName was loaded. Offsets and identifiers mean
    // something only within one build, so listing another copy of the library would make the
    // comparisons below meaningless. RealPath evens out symbolic links and relative paths first.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&osal::SetThreadName), &info), 0);
    ASSERT_EQ(RealPath(info.dli_fname), RealPath(LibraryPath()))
        << "the test must list the library it runs";

    const Listing listing = ListLibrary(LibraryPath());
    // Eight hexadecimal digits are the four bytes that the loop below reads; a shorter build ID
    // would make substr throw or stoul fail.
    ASSERT_GE(listing.buildId.size(), 8u);
    uint32_t firstWord = 0;
    // Goes from the fourth byte down to the first, so the first byte ends up lowest. A build ID
    // that starts "78563412" gives 0x12, 0x1234, 0x123456 and finally 0x12345678.
    for (int i = 3; i >= 0; i--) {
        firstWord = (firstWord << 8) |
                    static_cast<uint32_t>(std::stoul(listing.buildId.substr(2 * static_cast<size_t>(i), 2), nullptr, 16));
    }
    EXPECT_EQ(listing.identifier, firstWord)
        << "the identifier is the build ID's first little-endian word";
    ASSERT_FALSE(listing.formats.empty());

    // Each format's level, as the library records it where the call is
    // compiled: the level its lines are logged at.
    const std::map<uint64_t, std::string> levels = ListedLevels(LibraryPath());
    // Indexed by the logged level minus 3, so level 3 is "debug" and level 6 is "error". The order
    // of the names must follow the order of the numeric levels.
    static const char *const kLevelNames[] = {"debug", "info", "warning", "error"};
    for (const TriggerRow &row : kTriggerRows) {
        SCOPED_TRACE(std::string(row.module) + ": " + row.format);
        // Declared outside the block so that the copied lines outlive the LogCapture, whose scope
        // covers one row. That keeps lines of different rows apart and ends the capture before the
        // checks run.
        std::vector<LogLine> lines;
        {
            LogCapture log;
            row.trigger();
            ASSERT_TRUE(WaitForFormat(log, row.format)) << "the call logged no line with this format";
            lines = log.Lines();
        }
        for (const LogLine &line : lines) {
            EXPECT_EQ(line.buildId, listing.identifier);
            auto listed = listing.formats.find(line.fmtOffset);
            // An ASSERT, because the next check dereferences the iterator. It also ends the whole
            // test, so rows after the first unlisted offset are not tried.
            ASSERT_NE(listed, listing.formats.end()) << "nothing listed at " << Hex(line.fmtOffset)
                                                     << ", where \"" << line.fmt << "\" was logged";
            // The logged format is raw and the listed one escaped, so the former is escaped before
            // comparing. A format that ends in a newline is listed with a backslash and an n,
            // which also keeps it on one line for ParseListing.
            EXPECT_EQ(listed->second, osal::logfmt::EscapeText(line.fmt))
                << "at " << Hex(line.fmtOffset);
            // Guards the array index in the next check: a level outside 3 to 6 would read past
            // kLevelNames.
            ASSERT_TRUE(line.level >= 3 && line.level <= 6);
            EXPECT_EQ(levels.at(line.fmtOffset), kLevelNames[line.level - 3])
                << "the level listed for \"" << line.fmt << "\"";
        }
    }
}

// Overwrites the first three bytes of one format in a copy of the library and lists that copy.
// None of the new bytes is NUL, so no string is split or joined, the offsets stay as they were and
// both listings must have the same size.
TEST(LogfmtListTest, ListEscapesControlCharactersAndBackslashes)
{
    TempDir dir;
    const Listing pristine = ListLibrary(LibraryPath());
    ASSERT_GE(pristine.formats.size(), 2u);
    const uint64_t second = std::next(pristine.formats.begin())->first;
    LibraryImage image(LibraryPath());
    ASSERT_TRUE(image.Valid());
    const size_t section = image.Find("osal_log_fmt");
    image.Bytes()[image.At(section, second)] = '\n';
    image.Bytes()[image.At(section, second + 1)] = 0x1b;
    image.Bytes()[image.At(section, second + 2)] = '\\';
    osaltest::WriteBytes(dir.File("escaped.so"), image.Bytes());

    const Listing listing = ListLibrary(dir.File("escaped.so"));
    ASSERT_EQ(listing.formats.size(), pristine.formats.size());
    // The literal stands for eight printed characters: two for the newline, four for byte 0x1b and
    // two for the backslash. They replace the three overwritten characters, so the rest is the old
    // text from its fourth character on. This relies on those three having been listed unescaped.
    EXPECT_EQ(listing.formats.at(second), "\\n\\x1b\\\\" + pristine.formats.at(second).substr(3));
}

// Lists the library before each test and offers its formats by rank. Offset(n) and Line(n) count
// in offset order, because the map is sorted by key, with 0 the lowest. SetUp guarantees two
// formats, so only ranks 0 and 1 may be used without a further size check.
class LogfmtDecodeTest : public testing::Test {
protected:
    void SetUp() override
    {
        mListing = ListLibrary(LibraryPath());
        ASSERT_GE(mListing.formats.size(), 2u);
    }

    uint64_t Offset(size_t n) const
    {
        return std::next(mListing.formats.begin(), static_cast<long>(n))->first;
    }
    // Builds the exact line that decode prints: "0x", at least six digits, two blanks, the escaped
    // text and a newline. Offset 0x1f starts the line as "0x00001f  ", so the text begins at index
    // 10 for offsets up to 0xffffff.
    std::string Line(size_t n) const
    {
        auto it = std::next(mListing.formats.begin(), static_cast<long>(n));
        char offset[32];
        std::snprintf(offset, sizeof(offset), "0x%06llx  ", static_cast<unsigned long long>(it->first));
        return offset + it->second + "\n";
    }

    TempDir mDir;
    Listing mListing;
};

TEST_F(LogfmtDecodeTest, DecodeGivesTheFormatAtEachOffsetInHexOrDecimal)
{
    const std::string id = Identifier(mListing.identifier);
    ToolResult r =
        RunTool(mDir, {"decode", LibraryPath(), id, Hex(Offset(1)), std::to_string(Offset(0))});
    EXPECT_TRUE(r.exited && r.code == 0) << r.err;
    // The offsets are asked for in descending order, so this also pins that the output follows the
    // order of the arguments and not that of the section.
    EXPECT_EQ(r.out, Line(1) + Line(0));
    // The identifier without "0x", as hexadecimal digits.
    r = RunTool(mDir, {"decode", LibraryPath(), id.substr(2), Hex(Offset(0))});
    EXPECT_TRUE(r.exited && r.code == 0) << r.err;
    EXPECT_EQ(r.out, Line(0));
}

TEST_F(LogfmtDecodeTest, WrongBuildIdentifierOrOffsetFailsWithAClearMessage)
{
    LibraryImage image(LibraryPath());
    ASSERT_TRUE(image.Valid());
    // Offsets run from 0 to sh_size - 1, so the size itself is the first one outside.
    const uint64_t sectionSize = image.Section(image.Find("osal_log_fmt"))->sh_size;
    const std::string id = Identifier(mListing.identifier);
    struct Case {
        const char *what;
        std::string identifier;
        uint64_t offset;
        std::string message;
    };
    // The rows probe both sides of each boundary. Offset(1) - 1 is the NUL just before a format,
    // so it belongs to no text. The row for offset 0 needs the first format to start later than
    // that, as it does when its level string comes first. Flipping the lowest bit of the
    // identifier is enough to make it match no given library.
    const Case cases[] = {
        {"another build", Identifier(mListing.identifier ^ 1), Offset(0),
         "no library given has build identifier " + Identifier(mListing.identifier ^ 1)},
        {"just past the end", id, sectionSize,
         "offset " + Hex(sectionSize) + " is outside the format section"},
        {"far past the end", id, 0xffffffffu, "offset 0xffffffff is outside the format section"},
        {"inside a format", id, Offset(1) + 1,
         "offset " + Hex(Offset(1) + 1) + " does not start a format: it is inside the format at " +
             Hex(Offset(1))},
        {"inside the first", id, Offset(0) + 1,
         "offset " + Hex(Offset(0) + 1) + " does not start a format: it is inside the format at " + Hex(Offset(0))},
        {"before the first", id, 0, "offset 0x0 does not start a format"},
        {"on a terminator", id, Offset(1) - 1,
         "offset " + Hex(Offset(1) - 1) + " does not start a format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = RunTool(mDir, {"decode", LibraryPath(), c.identifier, Hex(c.offset)});
        EXPECT_TRUE(r.exited);
        // Status 1 means that the request was well formed but could not be answered; bad arguments
        // and unreadable files give 2 in the tests below.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Good offsets still decode beside a bad one, and the status tells.
    ToolResult r =
        RunTool(mDir, {"decode", LibraryPath(), id, Hex(Offset(0)), Hex(sectionSize), Hex(Offset(1))});
    // One bad offset sets the status without holding back the others: the two good lines are
    // printed in argument order, with nothing on standard output for the bad one.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, Line(0) + Line(1));
}

// Prepares two altered copies of the library. One keeps the identifier but has a different first
// format, the other differs in both. With the second, decode must pick the file by identifier in
// whichever order they are given; with the first, it must refuse to choose.
TEST_F(LogfmtDecodeTest, SeveralLibrariesDecodeByTheOneWhoseBuildIdentifierMatches)
{
    // "Another version": another build ID, and the first format's first letter changed.
    LibraryImage image(LibraryPath());
    ASSERT_TRUE(image.Valid());
    const size_t section = image.Find("osal_log_fmt");
    image.Bytes()[image.At(section, Offset(0))] ^= 0x01;
    // Written before the build ID is touched, so this file still carries the original identifier.
    // Swapping this step with the next would remove the conflict that the last check needs.
    osaltest::WriteBytes(mDir.File("same-build-other-formats.so"), image.Bytes());
    image.Bytes()[image.BuildIdBytes()] ^= 0xff;
    osaltest::WriteBytes(mDir.File("other.so"), image.Bytes());
    const std::string other = mDir.File("other.so");
    // The identifier is the build ID's first word in little-endian order, so inverting the first
    // byte inverts the lowest eight bits: 0x12345678 would become 0x12345687.
    const uint32_t otherId = mListing.identifier ^ 0xffu;
    std::string otherLine = Line(0);
    // Index 10 is the first character after the offset and its two blanks. It gets the same bit
    // flip as the byte in the file.
    otherLine[10] = static_cast<char>(otherLine[10] ^ 0x01);

    for (const auto &libs : {std::vector<std::string>{LibraryPath(), other},
                             std::vector<std::string>{other, LibraryPath()}}) {
        for (const auto &[id, want] :
             {std::pair{mListing.identifier, Line(0)}, std::pair{otherId, otherLine}}) {
            std::vector<std::string> args{"decode"};
            args.insert(args.end(), libs.begin(), libs.end());
            args.push_back(Identifier(id));
            args.push_back(Hex(Offset(0)));
            ToolResult r = RunTool(mDir, args);
            EXPECT_TRUE(r.exited && r.code == 0) << r.err;
            EXPECT_EQ(r.out, want) << "decoding " << Identifier(id) << " with " << libs[0] << " first";
        }
    }
    // Two files claim the identifier but disagree: decode names both.
    ToolResult r = RunTool(mDir, {"decode", LibraryPath(), mDir.File("same-build-other-formats.so"),
                                  Identifier(mListing.identifier), Hex(Offset(0))});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("but different formats"), std::string::npos) << r.err;
}

TEST(LogfmtUsageTest, WrongUsageExitsWithTwoAndTheUsage)
{
    TempDir dir;
    // Covers missing and surplus arguments, then malformed offsets: trailing letters, a sign, a
    // prefix without digits and a number too large for 64 bits. The made-up identifier is well
    // formed, and an unmatched one gives status 1, so the 2 expected here shows that arguments are
    // refused before any lookup.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", LibraryPath()},
        {"list"},
        {"list", LibraryPath(), LibraryPath()},
        {"check"},
        {"decode", LibraryPath()},
        {"decode", LibraryPath(), "0x12345678"},
        {"decode", "0x12345678", "0"},
        {"decode", LibraryPath(), "0x12345678", "12x"},
        {"decode", LibraryPath(), "0x12345678", "-1"},
        {"decode", LibraryPath(), "0x12345678", "0x"},
        {"decode", LibraryPath(), "0x12345678", "99999999999999999999999"},
    };
    for (const auto &args : cases) {
        std::string joined;
        for (const std::string &a : args) {
            joined += " " + a;
        }
        SCOPED_TRACE("osal-logfmt" + joined);
        ToolResult r = RunTool(dir, args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage: osal-logfmt"), std::string::npos) << r.err;
    }
}

// Bad library files: list and decode both refuse them with one message.
TEST(LogfmtBadInputTest, UnreadableLibrariesGiveAClearMessageAndExitTwo)
{
    TempDir dir;
    LibraryImage image(LibraryPath());
    ASSERT_TRUE(image.Valid());
    const std::vector<unsigned char> pristine = image.Bytes();
    // Returns the path it wrote, so the table below can create its files while it is being
    // initialized. All of them exist before the first run of the tool.
    auto write = [&](const std::string &name, const std::vector<unsigned char> &bytes) {
        osaltest::WriteBytes(dir.File(name), bytes);
        return dir.File(name);
    };
    std::vector<unsigned char> renamed = pristine;
    // "osal_log_fmt" has 12 characters, so index 11 is its last: the name becomes "osal_log_fmx".
    // The section and its contents stay in place and only the lookup by name fails.
    renamed[image.NameOffset(image.Find("osal_log_fmt")) + 11] = 'x';
    std::vector<unsigned char> noBuildId = pristine;
    // Changes the first byte of the note's type field. The section keeps its name and the ID bytes
    // are untouched, so a tool that went by the section name alone would still find a build ID.
    noBuildId[image.BuildIdNoteType()] = 0x7f;

    struct Case {
        const char *what;
        std::string path;
        std::string message;
    };
    // 20 bytes keep the ELF magic but not the 64-byte header, so that row gets past the magic test
    // and stops at the size. The half file has a complete header that describes more than is
    // there.
    const Case cases[] = {
        {"text", write("text", {'h', 'i', '\n'}), "not an ELF file"},
        {"empty", write("empty", {}), "not an ELF file"},
        {"header cut",
         write("header", std::vector<unsigned char>(pristine.begin(), pristine.begin() + 20)),
         "truncated: 20 bytes, shorter than an ELF header"},
        {"cut in half",
         write("half",
               std::vector<unsigned char>(pristine.begin(), pristine.begin() + static_cast<std::ptrdiff_t>(pristine.size() / 2))),
         "truncated"},
        {"no format section", write("renamed", renamed), "no section osal_log_fmt"},
        {"no build ID", write("nobuildid", noBuildId), "no GNU build ID"},
        {"folder", dir.Path(), "not a regular file"},
        {"missing", dir.File("missing"), "cannot open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The decode arguments are well formed, so the status 2 comes from the file and not from
        // the usage check; the message must start with the path for the same reason.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"list", c.path},
              std::vector<std::string>{"decode", c.path, "0x12345678", "0"}}) {
            ToolResult r = RunTool(dir, args);
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.code, 2) << args[0];
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_NE(r.err.find(c.path + ": " + c.message), std::string::npos)
                << args[0] << ": " << r.err;
        }
    }
}

TEST(LogfmtCheckTest, CheckPassesOnTheBuiltLibrary)
{
    TempDir dir;
    ToolResult r = RunTool(dir, {"check", LibraryPath()});
    EXPECT_TRUE(r.exited && r.code == 0) << r.out << r.err;
    EXPECT_NE(r.out.find(LibraryPath() + ": "), std::string::npos);
    // The number of formats is deliberately left out of the match, so adding or removing log calls
    // in the library does not break this test.
    EXPECT_NE(r.out.find(" formats, no faults"), std::string::npos) << r.out;
}

// Applies one corruption at a time to a fresh image and expects check to report that fault and no
// other. The offsets in the expected messages are worked out from the section itself, so the test
// holds for whatever formats the library contains.
TEST(LogfmtCheckTest, CheckReportsEachFaultOfACorruptedSection)
{
    TempDir dir;
    LibraryImage pristine(LibraryPath());
    ASSERT_TRUE(pristine.Valid());
    const size_t section = pristine.Find("osal_log_fmt");
    ASSERT_NE(section, 0u);
    const Elf64_Shdr shdr = *pristine.Section(section);
    const std::vector<unsigned char> bytes = pristine.Bytes();
    // Takes the whole section with its NULs, so an index into text is also an offset within the
    // section.
    const std::string text(bytes.begin() + static_cast<long>(shdr.sh_offset),
                           bytes.begin() + static_cast<long>(shdr.sh_offset + shdr.sh_size));
    // Index of the "s" in the first "%s". If there is none, npos + 1 wraps to 0, which the next
    // line catches.
    const size_t conversion = text.find("%s") + 1;
    ASSERT_NE(conversion, 0u);
    const size_t start =
        text.rfind('\0', conversion) == std::string::npos ? 0 : text.rfind('\0', conversion) + 1;
    // Searching back from size - 2 steps over the final terminator, so the NUL found is the one
    // before the last string. In a section of 10 bytes with NULs at 5 and 9, the last string
    // starts at 6. With no earlier NUL, npos + 1 wraps to 0, which is right as well.
    const size_t last = text.rfind('\0', text.size() - 2) + 1;
    // The first level string (one byte of 3..6 before a format).
    static size_t levelAt = 0;
    // The lambdas below must not capture anything to convert to function pointers, and a static
    // can be used without a capture. It keeps its value between runs in one process, so it is
    // reset here.
    levelAt = 0;
    // A level byte counts only when it is a string by itself: at the start of the section or after
    // a NUL, and followed by one. The bound keeps levelAt + 2, the first byte of its format,
    // inside the section. Bytes 03 00 25 73 00 give levelAt 0 and a format at 2.
    while (levelAt + 2 < text.size() &&
           !(text[levelAt] >= 3 && text[levelAt] <= 6 && text[levelAt + 1] == '\0' &&
             (levelAt == 0 || text[levelAt - 1] == '\0'))) {
        levelAt++;
    }
    ASSERT_LT(levelAt + 2, text.size()) << "no level string in the section";

    struct Case {
        const char *what;
        void (*corrupt)(LibraryImage &image, size_t section, size_t conversion);
        std::string fault;
    };
    // Section() points into the image's own bytes, so changing a header field there changes the
    // file that is written. For the parse fault the position counts from the start of the format
    // to the "%", one before the altered byte: a format "%s: x" becomes "%y: x" and is faulted at
    // byte 0.
    const Case cases[] = {
        {"writable", [](LibraryImage &im, size_t s, size_t) { im.Section(s)->sh_flags |= SHF_WRITE; },
         "section osal_log_fmt is writable"},
        {"not loaded",
         [](LibraryImage &im, size_t s, size_t) { im.Section(s)->sh_flags &= ~uint64_t{SHF_ALLOC}; },
         "section osal_log_fmt is not loaded"},
        {"no contents", [](LibraryImage &im, size_t s, size_t) { im.Section(s)->sh_type = SHT_NOBITS; },
         "section osal_log_fmt has type 8, not SHT_PROGBITS: no contents in the file"},
        {"last string unterminated",
         [](LibraryImage &im, size_t s, size_t) {
             // The section's last byte is the terminator of its last string; once it is
             // overwritten, that string runs to the end of the section.
             im.Bytes()[im.At(s, im.Section(s)->sh_size - 1)] = 'x';
         },
         "the string at " + Hex(last) + " is not NUL-terminated"},
        {"format does not parse",
         [](LibraryImage &im, size_t s, size_t c) { im.Bytes()[im.At(s, c)] = 'y'; },
         "the format at " + Hex(start) + " does not parse, at byte " +
             std::to_string(conversion - 1 - start) + ": unknown conversion 'y'"},
        {"no section",
         [](LibraryImage &im, size_t s, size_t) { im.Bytes()[im.NameOffset(s) + 11] = 'x'; },
         "no section osal_log_fmt"},
        // The first format's first byte made a NUL: its level string is left
        // with no format right after it.
        {"a level without its format",
         [](LibraryImage &im, size_t s, size_t) { im.Bytes()[im.At(s, levelAt + 2)] = '\0'; },
         "the level at " + Hex(levelAt) + " has no format after it"},
        {"no build ID",
         [](LibraryImage &im, size_t, size_t) { im.Bytes()[im.BuildIdNoteType()] = 0x7f; },
         "no GNU build ID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew for each case, since a corruption left from an earlier row would add a second
        // fault. The section index and conversion offset found in the pristine image stay valid
        // because the file is the same.
        LibraryImage image(LibraryPath());
        c.corrupt(image, section, conversion);
        osaltest::WriteBytes(dir.File("corrupt.so"), image.Bytes());
        ToolResult r = RunTool(dir, {"check", dir.File("corrupt.so")});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(dir.File("corrupt.so") + ": " + c.fault), std::string::npos) << r.out;
        // Pins the total too: a corruption that set off follow-on reports would fail here even
        // though its own message was found.
        EXPECT_NE(r.out.find(": 1 fault\n"), std::string::npos) << r.out;
    }
}

// The lines of `text` that hold `what`.
size_t LinesHolding(const std::string &text, const std::string &what)
{
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Counts lines, not occurrences: a line that holds the text twice adds 1.
        n += line.find(what) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(LogfmtOutputTest, EverySubcommandFailsWithOneLineWhenItsOutputCannotBeWritten)
{
    // Writes to /dev/full fail with ENOSPC, which makes it a handy full disk; it is a Linux
    // device, so the test is skipped where it is absent or not writable.
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    TempDir dir;
    const Listing listing = ListLibrary(LibraryPath());
    ASSERT_FALSE(listing.formats.empty());
    const std::string id = Identifier(listing.identifier);
    const std::string offset = Hex(listing.formats.begin()->first);
    // A log whose output fills many buffers (the tool writes while it reads),
    // and one whose output fits one (only the last flush fails).
    const std::string line = "12-24 10:00:00.000     1     1 E -: [" + id + " " + offset + "] " +
                             listing.formats.begin()->second + "\n";
    std::string big;
    // Even turns add a line that can be decoded and odd turns one without numbers, 10,000 of each,
    // so both kinds pass through filter.
    for (int i = 0; i < 20000; i++) {
        big += i % 2 == 0 ? line : "a line without numbers\n";
    }
    osaltest::WriteBytes(dir.File("big.log"), std::vector<unsigned char>(big.begin(), big.end()));
    osaltest::WriteBytes(dir.File("small.log"), std::vector<unsigned char>(line.begin(), line.end()));
    // export puts its files into the folder given with -o, yet it belongs here because it is
    // expected to write to standard output as well. The help and version texts are held to the
    // same rule as the real work.
    const std::vector<std::vector<std::string>> cases = {
        {"list", LibraryPath()},
        {"list", "--json", LibraryPath()},
        {"decode", LibraryPath(), id, offset},
        {"decode", "--json", LibraryPath(), id, offset},
        {"filter", "-i", dir.File("big.log"), LibraryPath()},
        {"filter", "-i", dir.File("small.log"), LibraryPath()},
        {"export", "-o", dir.Folder("db"), LibraryPath()},
        {"check", LibraryPath()},
        {"--help"},
        {"decode", "--help"},
        {"--version"},
    };
    for (const auto &args : cases) {
        std::string joined;
        for (const std::string &a : args) {
            joined += " " + a;
        }
        SCOPED_TRACE("osal-logfmt" + joined + " > /dev/full");
        // RunProgram leaves result.out empty when it is given an output path, so the checks rely
        // on the status and standard error alone.
        ToolResult r = osaltest::RunProgram(dir, osaltest::ToolPath(), args, {}, "/dev/null", "/dev/full");
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(LinesHolding(r.err, "osal-logfmt: cannot write the output: No space left on device"), 1u)
            << r.err;
        EXPECT_EQ(LinesHolding(r.err, " could not be decoded"), 0u) << "no summary after a failed write: " << r.err;
    }
}

// What `body` writes to standard error.
std::string StandardErrorOf(const TempDir &dir, void (*body)())
{
    const std::string path = dir.File("stderr");
    // Pushes out what is still buffered for the old destination, so it does not end up in the
    // captured text.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    FILE *file = std::fopen(path.c_str(), "w");
    EXPECT_TRUE(saved >= 0 && file != nullptr);
    if (saved < 0 || file == nullptr) {
        return "";
    }
    // Redirects the descriptor and not just the stream, so direct writes to it are caught as well
    // as those through stderr. The change holds for the whole process: what other threads write
    // meanwhile lands in the file too.
    dup2(fileno(file), STDERR_FILENO);
    body();
    // Puts the old destination back before the saved copy is closed. The file is read only after
    // that, once nothing writes to it any more.
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fclose(file);
    return osaltest::ReadText(path);
}

// The first call is captured to learn the line's two numbers. The capture then ends, so the second
// call goes to the default destination with the option set. The numbers are cut out between
// bracket, blank and bracket: in "[0x0000abcd 0x1f]" these sit at 0, 11 and 16, which gives pieces
// of 10 and 4 characters to hand to decode unchanged.
TEST(PlatformLogShowFmtTest, DefaultDestinationShowsTheNumbersThatDecodeTurnsBackIntoTheFormat)
{
    // The stand-in reads its environment once per process: a fresh child.
    OSAL_EXPECT_IN_CHILD({
        LogLine line{};
        {
            LogCapture log;
            osal::SetThreadName("");
            ASSERT_EQ(log.Lines().size(), 1u);
            line = log.Lines()[0];
        }
        unsetenv("PLATFORM_LOG_LEVEL");
        ASSERT_EQ(setenv("PLATFORM_LOG_SHOW_FMT", "1", 1), 0);
        TempDir dir;
        const std::string shown = StandardErrorOf(dir, [] { osal::SetThreadName(""); });
        const std::string numbers = "[" + Identifier(line.buildId) + " " + Hex(line.fmtOffset) + "]";
        EXPECT_NE(shown.find(" W HThread: " + numbers + " SetThreadName: ThreadName can't be empty.\n"),
                  std::string::npos)
            << shown;

        // The two numbers, pasted from the line as they are, decode to the format.
        const size_t open = shown.find('[');
        const size_t blank = shown.find(' ', open);
        const size_t close = shown.find(']', blank);
        ASSERT_NE(close, std::string::npos) << shown;
        ToolResult r = RunTool(dir, {"decode", LibraryPath(), shown.substr(open + 1, blank - open - 1),
                                     shown.substr(blank + 1, close - blank - 1)});
        EXPECT_TRUE(r.exited && r.code == 0) << r.err;
        EXPECT_NE(r.out.find("  %s: ThreadName can't be empty.\n"), std::string::npos) << r.out;
    });
}

TEST(PlatformLogShowFmtTest, WithTheOptionOffTheLineShowsTheTextAlone)
{
    // Runs in a child so that the environment set here is the one its first line sees, and does
    // not leak into other tests. The expected text follows the tag directly, so numbers printed in
    // between would break the match.
    OSAL_EXPECT_IN_CHILD({
        unsetenv("PLATFORM_LOG_LEVEL");
        ASSERT_EQ(setenv("PLATFORM_LOG_SHOW_FMT", "0", 1), 0);
        TempDir dir;
        const std::string shown = StandardErrorOf(dir, [] { osal::SetThreadName(""); });
        EXPECT_NE(shown.find(" W HThread: SetThreadName: ThreadName can't be empty.\n"),
                  std::string::npos)
            << shown;
    });
}

}  // namespace
