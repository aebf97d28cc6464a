// SPDX-License-Identifier: Apache-2.0
// osal-logfmt as a log pipeline: whole captured logs of the demo from two
// builds, decoded through the libraries and through exported databases;
// JSON output, collisions, corrupt databases and split debug files. The
// formats expected are read from each library's section by the test itself.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format_db.h"
#include "common/valgrind.h"
#include "logfmt_support.h"
#include "printf_check.h"

namespace {

using osaltest::Hex;
using osaltest::Identifier;
using osaltest::LibraryImage;
using osaltest::LibraryPath;
using osaltest::RunProgram;
using osaltest::RunTool;
using osaltest::TempDir;
using osaltest::ToolResult;

mode_t CurrentUmask()
{
    // umask can be read only by setting it, so a value is put in and the old one restored at once.
    // The mask belongs to the whole process, and the value returned is the one found.
    const mode_t mask = umask(022);
    (void)umask(mask);
    return mask;
}

// The newlines are dropped and a last line without one still counts: "a\nb" and "a\nb\n" both give
// two lines, and an empty text gives none. A carriage return stays part of its line.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// What a library image holds, read without the tool.
struct Build {
    std::string folder;  // holds libosal.so and its neighbours
    std::string library;
    // The first four bytes of the build ID, read with the lowest byte first, as the log lines show
    // them.
    uint32_t identifier = 0;
    std::string section;  // the format section's bytes

    std::string FormatAt(uint64_t offset) const
    {
        // Gives the bytes from offset up to the next NUL; c_str adds one at the end, so an
        // unterminated last string stops too. An offset inside a format gives that format's tail,
        // so a caller who needs a start must also check that the byte before is a NUL.
        return offset < section.size() ? std::string(section.c_str() + offset) : "";
    }

    // A level string: one byte of 3..6, which the library keeps before the
    // format of a call whose level it knows where the call is compiled.
    bool IsLevelAt(uint64_t offset) const
    {
        const std::string s = FormatAt(offset);
        return s.size() == 1 && s[0] >= 3 && s[0] <= 6;
    }

    // The offset of the first format, and its level's name.
    uint64_t FirstFormat() const
    {
        uint64_t at = 0;
        // Steps over padding and level strings. A NUL reads as an empty string and moves on by 1,
        // a level string by 2: in a section "\0\x05\0fmt\0" the position goes 0, 1, 3 and stops at
        // "fmt".
        while (at < section.size() && (section[at] == '\0' || IsLevelAt(at))) {
            at += FormatAt(at).size() + 1;
        }
        return at;
    }
    std::string LevelNameOf(uint64_t offset) const
    {
        static const char *const kNames[] = {"debug", "info", "warning", "error"};
        // A level string takes two bytes, its value and a NUL, so it starts at offset - 2; below 2
        // there is no room for one. The names begin at value 3: a byte 5 gives kNames[2],
        // "warning".
        return offset >= 2 && IsLevelAt(offset - 2) ? kNames[section[offset - 2] - 3] : "";
    }
};

Build ReadBuild(const std::string &folder, const std::string &library)
{
    LibraryImage image(library);
    Build b{folder, library, 0, ""};
    // An ASSERT cannot be used in a function that returns a value. An invalid image is reported
    // here, and the caller gets a Build with an empty section and identifier 0.
    EXPECT_TRUE(image.Valid()) << library;
    if (!image.Valid()) {
        return b;
    }
    const unsigned char *id = image.Bytes().data() + image.BuildIdBytes();
    // The lowest byte comes first: build ID bytes 0d f0 ad 0b give 0x0badf00d.
    b.identifier = uint32_t{id[0]} | uint32_t{id[1]} << 8 | uint32_t{id[2]} << 16 | uint32_t{id[3]} << 24;
    const Elf64_Shdr *s = image.Section(image.Find("osal_log_fmt"));
    // Assigned with an explicit size, because the section is full of NULs. The Build keeps its own
    // copy and does not depend on the image after this function.
    b.section.assign(reinterpret_cast<const char *>(image.Bytes().data() + s->sh_offset), s->sh_size);
    return b;
}

// `dir` + "/" + `name`.
std::string PathIn(const std::string &dir, const std::string &name)
{
    std::string path = dir;
    path += '/';
    path += name;
    return path;
}

std::string Dirname(const std::string &path)
{
    // A path without a slash comes back whole, as rfind then gives npos; callers pass paths that
    // have a folder.
    return path.substr(0, path.rfind('/'));
}

std::string Basename(const std::string &path)
{
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    return path.substr(path.rfind('/') + 1);
}

// A second build: the library folder copied into `to` (links as links), its
// libosal.so with another build ID and the first letter of the format at
// `offset` changed, so that decoding with the wrong build shows.
Build PatchedBuild(const std::string &to, uint64_t offset)
{
    const std::string from = Dirname(LibraryPath());
    if (DIR *dir = opendir(from.c_str())) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            const std::string path = PathIn(from, name);
            struct stat st {};
            // lstat looks at the link and not at its target; with stat, a link would be copied as
            // a second regular file.
            if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) {
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                // readlink writes no closing NUL, so one byte is kept free for the one added
                // below.
                const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
                if (n > 0) {
                    target[n] = '\0';
                    // The target is copied as written. A relative link therefore leads to the copy
                    // in the new folder, which is the library that gets patched.
                    EXPECT_EQ(symlink(target, PathIn(to, name).c_str()), 0);
                }
            } else if (S_ISREG(st.st_mode) && name.find(".so") != std::string::npos) {
                // Of the regular files only those with ".so" in their name are copied; anything
                // else in the folder is left out.
                osaltest::WriteBytes(PathIn(to, name), osaltest::ReadBytes(path));
            }
        }
        closedir(dir);
    }
    const std::string library = to + "/" + Basename(LibraryPath());
    LibraryImage image(library);
    EXPECT_TRUE(image.Valid());
    // Flips bits in the first byte of the build ID. That byte is the lowest of the identifier, so
    // the two builds are sure to have different identifiers.
    image.Bytes()[image.BuildIdBytes()] ^= 0x5a;
    // Changing a byte in place keeps every offset as it was: the same number means the same call
    // in both builds, and only the identifier tells which text is right.
    image.Bytes()[image.At(image.Find("osal_log_fmt"), offset)] ^= 0x20;  // a letter's case
    osaltest::WriteBytes(library, image.Bytes());
    // Read back from the written file, so the expected formats are those the tool will find there.
    return ReadBuild(to, library);
}

// The numbers of a "[0xID 0xOFFSET]" line, as the stand-in writes them.
bool Numbers(const std::string &line, uint32_t *id, uint64_t *offset)
{
    // The first "[0x" of the line is the one tried. When it is missing, or two numbers do not
    // follow it, the result is false and the caller's values are left untouched.
    const size_t open = line.find("[0x");
    unsigned int i = 0;
    unsigned long long o = 0;
    if (open == std::string::npos || std::sscanf(line.c_str() + open, "[0x%x 0x%llx]", &i, &o) != 2) {
        return false;
    }
    *id = i;
    *offset = o;
    return true;
}

class LogfmtPipelineTest : public testing::Test {
protected:
    void SetUp() override
    {
        mDemo = osaltest::PathFromEnvironment("OSAL_DEMO");
        mFirst = ReadBuild(Dirname(LibraryPath()), LibraryPath());
        // "%s:  Thread %s is not stop, ignore!" is logged by the demo: its
        // first literal letter ('T' at +5) changes case in the second build.
        const size_t at = mFirst.section.find(std::string("%s:  Thread %s is not stop, ignore!") + '\0');
        // Everything that follows depends on this format: without it there is no letter to change
        // and no second build.
        ASSERT_NE(at, std::string::npos);
        mPatchedOffset = at + 5;
        mSecond = PatchedBuild(mDir.Folder("second"), mPatchedOffset);
        // BuildOf tells the builds apart by identifier alone, so equal ones would make every test
        // below meaningless.
        ASSERT_NE(mFirst.identifier, mSecond.identifier);
    }

    // The demo's log lines (standard error) with the numbers shown, run
    // against `build`'s libraries. Tests that capture skip without the demo.
    std::string Capture(const Build &build)
    {
        // The loader takes the library from the build's folder through LD_LIBRARY_PATH, so one
        // demo program gives the log of either build. The debug level lets the lines of every
        // level through.
        ToolResult r = RunProgram(mDir, mDemo, {},
                                  {"PLATFORM_LOG_SHOW_FMT=1", "PLATFORM_LOG_LEVEL=debug",
                                   "PLATFORM_LOG_SYSLOG=0", "LD_LIBRARY_PATH=" + build.folder});
        EXPECT_TRUE(r.exited && r.code == 0) << r.err;
        return r.err;
    }

    // Any identifier other than the first build's gives the second build, even an unknown one, so
    // callers must check the identifier before they trust the answer.
    const Build &BuildOf(uint32_t id) const { return id == mFirst.identifier ? mFirst : mSecond; }

    TempDir mDir;
    std::string mDemo;
    Build mFirst;
    Build mSecond;
    // The same offset is valid in both builds, because the patch changes no length. The format it
    // belongs to starts 5 bytes earlier.
    uint64_t mPatchedOffset = 0;
};

// A macro and not a function, because GTEST_SKIP returns from the function it is written in, and
// that has to be the test itself.
#define SKIP_WITHOUT_DEMO()                                                       \
    do {                                                                          \
        if (mDemo.empty()) {                                                      \
            GTEST_SKIP() << "the demo is not built (OSAL_BUILD_EXAMPLES=OFF)";   \
        }                                                                         \
    } while (0)

TEST_F(LogfmtPipelineTest, FilterDecodesTheLogsOfTwoBuildsFromLibrariesAndFromDatabases)
{
    SKIP_WITHOUT_DEMO();
    const std::string first = Capture(mFirst);
    const std::string second = Capture(mSecond);
    // Lines that carry numbers but cannot be decoded, and lines that are
    // corrupt or carry none, mixed in; the demo's lines alternate.
    const std::vector<std::string> undecodable = {
        "12-24 10:00:00.000     1     1 E HThread: [0x0badf00d 0x6e] from a build nobody has",
        "12-24 10:00:00.000     1     1 E HThread: [" + Identifier(mFirst.identifier) + " " +
            Hex(mFirst.FirstFormat() + 1) + "] inside a format",
        "12-24 10:00:00.000     1     1 E HThread: [" + Identifier(mSecond.identifier) + " 0xffffff] past the end",
        // A real format's offset, but a text no format of the library prints
        // (none ends in \x01): a corrupt line, or a build with the same identifier.
        "12-24 10:00:00.000     1     1 E HThread: [" + Identifier(mFirst.identifier) + " " +
            Hex(mFirst.FirstFormat()) + "] corrupt \x01",
    };
    // None of these has a complete pair of numbers, so they pass unchanged and must not enter the
    // count of lines that could not be decoded. The second breaks off inside its identifier.
    const std::vector<std::string> passed = {
        "",
        "12-24 10:00:00.000     1     1 E HThread: [" + Identifier(mFirst.identifier).substr(0, 6),
        "kernel: garbage \xff\xfe [0xzz 0x10] not numbers",
        "[0x123456789 0x10] an identifier of nine digits",
    };
    std::vector<std::string> a = Lines(first);
    std::vector<std::string> b = Lines(second);
    ASSERT_FALSE(a.empty());
    std::string log;
    // Each round adds one line of each log and one of each list while they last. It runs as long
    // as the longer log, so a log of five lines or more is needed to take in both lists
    // completely.
    for (size_t i = 0; i < a.size() || i < b.size(); i++) {
        log += i < a.size() ? a[i] + "\n" : "";
        log += i < b.size() ? b[i] + "\n" : "";
        log += i < undecodable.size() ? undecodable[i] + "\n" : "";
        log += i < passed.size() ? passed[i] + "\n" : "";
    }
    // A second line of the unknown build, this time without a newline: the tool has to treat the
    // end of the input as the end of the line, and to report both lines in one message.
    log += "no newline at the end [0x0badf00d 0x6e]";
    const std::string logPath = mDir.File("device.log");
    osaltest::WriteBytes(logPath, std::vector<unsigned char>(log.begin(), log.end()));

    const std::string db = mDir.Folder("db");
    ToolResult exported = RunTool(mDir, {"export", "--output", db, mFirst.library, mSecond.library});
    ASSERT_TRUE(exported.exited && exported.code == 0) << exported.err;

    // The same log has to give the same result from libraries, from databases and from a mix of
    // the two, by file as well as by standard input.
    const std::vector<std::vector<std::string>> ways = {
        {"filter", "--input", logPath, mFirst.library, mSecond.library},
        {"filter", "--db", db, "-i", logPath},
        {"filter", "--db", db, mFirst.library},  // standard input, a build from each
    };
    for (const auto &args : ways) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        // Only the third way has four arguments; it names no log, so the log is given to it as
        // standard input.
        ToolResult r = args.size() == 4 ? RunProgram(mDir, osaltest::ToolPath(), args, {}, logPath)
                                        : RunTool(mDir, args);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 1) << "undecodable lines make the status 1: " << r.err;
        const std::vector<std::string> in = Lines(log);
        const std::vector<std::string> out = Lines(r.out);
        // The checks below index both lists by the same i, so a different number of lines has to
        // stop the test here.
        ASSERT_EQ(out.size(), in.size()) << "every line is written back";
        std::set<std::string> tags;
        size_t decoded = 0;
        size_t fromSecond = 0;
        for (size_t i = 0; i < in.size(); i++) {
            uint32_t id = 0;
            uint64_t offset = 0;
            const Build &build = BuildOf(id);
            // Works out, without the tool, whether the line can be decoded: two numbers, one of
            // the two builds, text at the offset, and a NUL before it unless the offset is 0.
            // Numbers must come first, as it fills id and offset, and FormatAt must precede the
            // look at offset - 1. A line holding \x01 is the corrupt one from above.
            const bool known = Numbers(in[i], &id, &offset) &&
                               (id == mFirst.identifier || id == mSecond.identifier) &&
                               !BuildOf(id).FormatAt(offset).empty() &&
                               (offset == 0 || BuildOf(id).section[offset - 1] == '\0') &&
                               in[i].find('\x01') == std::string::npos;
            (void)build;
            if (!known) {
                EXPECT_EQ(out[i], in[i]) << "line " << i + 1 << " passes unchanged";
                continue;
            }
            decoded++;
            fromSecond += id == mSecond.identifier ? 1 : 0;
            // The line itself stays byte for byte; the format is only added behind it, escaped so
            // that a newline inside it cannot split the line.
            EXPECT_EQ(out[i], in[i] + "  # fmt: " + osal::logfmt::EscapeText(BuildOf(id).FormatAt(offset)))
                << "line " << i + 1;
            const size_t tagEnd = in[i].find(": [");
            // The tag is the word before ": [". In "1 E HThread: [0x" tagEnd points at the colon,
            // the last space before it is the one after E, and the text between them is "HThread".
            tags.insert(in[i].substr(in[i].rfind(' ', tagEnd) + 1, tagEnd - in[i].rfind(' ', tagEnd) - 1));
        }
        EXPECT_GT(fromSecond, 0u);
        // More decoded lines than those of the second build means that the first build's lines
        // were decoded too.
        EXPECT_GT(decoded, fromSecond);
        for (const char *tag : {"HThread", "MsgQueue", "Memoryfd", "DEBUG", "-"}) {
            EXPECT_EQ(tags.count(tag), 1u) << "no decoded line of tag " << tag;
        }
        // The numbered lines are the decoded ones, the four undecodable ones and the unterminated
        // last line. The 5 in the message below is those last two groups together, 4 + 1.
        const size_t numbered = decoded + undecodable.size() + 1;
        EXPECT_NE(r.err.find("osal-logfmt: 5 of " + std::to_string(numbered) +
                             " lines with a build identifier and offset could not be decoded\n"),
                  std::string::npos)
            << r.err;
        // Lines of an unknown build are told once, with their count.
        EXPECT_NE(r.err.find("osal-logfmt: 2 lines (the first: line "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(") of build identifier 0x0badf00d: no library or database given has build "
                             "identifier 0x0badf00d\n"),
                  std::string::npos)
            << r.err;
        // One message holds the identifier twice, with a fixed text between. If the first place
        // found lies exactly that distance before the last one, there is no second message about
        // this build.
        EXPECT_EQ(r.err.find("0x0badf00d"), r.err.rfind("0x0badf00d") - std::string("0x0badf00d: no library or "
                                                                                    "database given has build "
                                                                                    "identifier ").size())
            << "one message for the build: " << r.err;
        EXPECT_NE(r.err.find("does not start a format: it is inside the format at " + Hex(mFirst.FirstFormat())),
                  std::string::npos);
        EXPECT_NE(r.err.find("is outside the format section"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": the line's text does not fit the format at " + Hex(mFirst.FirstFormat()) + " (\""),
                  std::string::npos)
            << r.err;
    }
    // The line the second build logged with its changed format shows it changed.
    const std::string changed = mSecond.FormatAt(mPatchedOffset - 5);
    // Guards the test itself: were both builds to hold the same text here, decoding with the wrong
    // one would go unnoticed.
    EXPECT_NE(changed, mFirst.FormatAt(mPatchedOffset - 5));
}

TEST_F(LogfmtPipelineTest, DatabasesAreTheListingInJsonAndTheBuildInstallsItsOwn)
{
    const std::string db = mDir.Folder("db");
    ToolResult r = RunTool(mDir, {"export", "-o", db, mFirst.library});
    ASSERT_TRUE(r.exited && r.code == 0) << r.err;
    const std::string file = db + "/osal-formats-" + Identifier(mFirst.identifier) + ".jsonl";
    // export prints the path of each database it writes, and the file's name is built from the
    // identifier.
    EXPECT_EQ(r.out, file + "\n");
    ToolResult listed = RunTool(mDir, {"list", "--json", mFirst.library});
    ASSERT_TRUE(listed.exited && listed.code == 0) << listed.err;
    // Compared as whole texts: a database is exactly what list --json prints, with nothing added.
    EXPECT_EQ(osaltest::ReadText(file), listed.out);

    // One line per format, each naming the build, in offset order.
    const std::vector<std::string> lines = Lines(listed.out);
    ASSERT_GE(lines.size(), 2u);
    // rfind with position 0 can match only at the start of the line, so this asks whether the
    // header begins with these keys in this order.
    EXPECT_EQ(lines[0].rfind("{\"osal_log_formats\":1,\"identifier\":\"" + Identifier(mFirst.identifier) + "\"", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("\"section_size\":" + std::to_string(mFirst.section.size())), std::string::npos);
    size_t formats = 0;
    // Walks the section string by string. Padding reads as an empty string and level strings are
    // no formats, so neither is counted.
    for (size_t at = 0; at < mFirst.section.size(); at += mFirst.FormatAt(at).size() + 1) {
        if (!mFirst.FormatAt(at).empty() && !mFirst.IsLevelAt(at)) {
            formats++;
        }
    }
    // One line more than there are formats, for the header.
    EXPECT_EQ(lines.size(), formats + 1);
    const uint64_t first = mFirst.FirstFormat();
    ASSERT_NE(mFirst.LevelNameOf(first), "");
    // The format is put in as it stands, without JSON escapes, so this comparison needs a first
    // format without quotes, backslashes or control characters.
    EXPECT_EQ(lines[1], "{\"identifier\":\"" + Identifier(mFirst.identifier) + "\",\"offset\":" + std::to_string(first) +
                            ",\"level\":\"" + mFirst.LevelNameOf(first) + "\",\"format\":\"" + mFirst.FormatAt(first) +
                            "\"}");

    // The build exported the database of the library it built, with the
    // levels the library records.
    const std::string built = osaltest::PathFromEnvironment("OSAL_FORMAT_DB_DIR");
    // Without the environment variable there is no folder of installed databases to compare, and
    // only this part is left out.
    if (!built.empty()) {
        const std::string exported =
            osaltest::ReadText(built + "/osal-formats-" + Identifier(mFirst.identifier) + ".jsonl");
        EXPECT_NE(exported.find("\"level\":\"warning\",\"format\":\"%s: ThreadName can't be empty.\"}"),
                  std::string::npos);
        EXPECT_NE(exported.find("\"level\":\"debug\",\"format\":\"key: %s  value: %s \\n\"}"), std::string::npos);
        EXPECT_EQ(exported, listed.out) << "the same formats and levels as the library's";
    }

    // decode --json from the database gives the same line as from the library.
    for (const std::vector<std::string> &source : {std::vector<std::string>{mFirst.library},
                                                    std::vector<std::string>{"--db", db}}) {
        std::vector<std::string> args{"decode", "--json"};
        args.insert(args.end(), source.begin(), source.end());
        // Two offsets are asked for, the start of the first format and one byte into it. The
        // second fails and makes the status 1, but the answer to the first must still be written.
        args.insert(args.end(), {Identifier(mFirst.identifier), std::to_string(mFirst.FirstFormat()),
                                 std::to_string(mFirst.FirstFormat() + 1)});
        ToolResult d = RunTool(mDir, args);
        EXPECT_EQ(d.code, 1) << d.err;
        const std::vector<std::string> out = Lines(d.out);
        ASSERT_EQ(out.size(), 2u) << d.out;
        EXPECT_EQ(out[0], lines[1]);
        // A failed offset has its line too, with "error" in place of the level and format, so the
        // output keeps one line for each offset asked.
        EXPECT_EQ(out[1].rfind("{\"identifier\":\"" + Identifier(mFirst.identifier) + "\",\"offset\":" +
                                   std::to_string(mFirst.FirstFormat() + 1) + ",\"error\":",
                               0),
                  0u)
            << out[1];
    }
}

TEST_F(LogfmtPipelineTest, BytesThatAreNotUtf8SurviveTheDatabaseExactly)
{
    LibraryImage image(mFirst.library);
    const size_t section = image.Find("osal_log_fmt");
    const uint64_t first = mFirst.FirstFormat();
    image.Bytes()[image.At(section, first + 1)] = 0xff;  // inside the first format
    // A quote beside the odd byte makes sure that ordinary JSON escaping still works around it.
    image.Bytes()[image.At(section, first + 2)] = '"';
    const std::string odd = mDir.File("odd.so");
    osaltest::WriteBytes(odd, image.Bytes());
    const std::string db = mDir.Folder("db");
    ASSERT_EQ(RunTool(mDir, {"export", "-o", db, odd}).code, 0);
    ToolResult listed = RunTool(mDir, {"list", "--json", odd});
    EXPECT_NE(listed.out.find("\"offset\":" + std::to_string(first) + ",\"level\":\"" + mFirst.LevelNameOf(first) +
                              "\",\"format\":\"%\\udcff\\\""),
              std::string::npos)
        << listed.out;
    ToolResult fromLibrary = RunTool(mDir, {"decode", odd, Identifier(mFirst.identifier), std::to_string(mFirst.FirstFormat())});
    ToolResult fromDb = RunTool(mDir, {"decode", "--db", db, Identifier(mFirst.identifier), std::to_string(mFirst.FirstFormat())});
    EXPECT_EQ(fromLibrary.code, 0) << fromLibrary.err;
    EXPECT_EQ(fromDb.code, 0) << fromDb.err;
    // The path through JSON and back must end in the same text as reading the library directly.
    EXPECT_EQ(fromDb.out, fromLibrary.out);
    // For a person the byte is shown as \xff. The surrogate belongs to the JSON form and must not
    // appear here.
    EXPECT_NE(fromDb.out.find("%\\xff\""), std::string::npos) << fromDb.out;
}

TEST_F(LogfmtPipelineTest, ExportNeverWritesThroughAFilePlantedInTheFolder)
{
    // Another user of a shared folder such as /tmp plants the name that a
    // predictable temporary file would have, as a link to a file of ours.
    const std::string db = mDir.Folder("db");
    const std::string name = "osal-formats-" + Identifier(mFirst.identifier) + ".jsonl";
    const std::string victim = mDir.File("victim");
    // Known contents, so a write through one of the links shows as a change of this file.
    osaltest::WriteBytes(victim, {'k', 'e', 'e', 'p', '\n'});
    // Two names that could be guessed from the database's own name, with and without a leading
    // dot.
    for (const std::string &planted : {PathIn(db, name + ".tmp"), PathIn(db, "." + name + ".tmp")}) {
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    }
    ToolResult r = RunTool(mDir, {"export", "-o", db, mFirst.library});
    ASSERT_TRUE(r.exited && r.code == 0) << r.err;
    EXPECT_EQ(osaltest::ReadText(victim), "keep\n");
    struct stat st {};
    // lstat and not stat: a link at the database's place must not pass for a regular file.
    ASSERT_EQ(lstat(PathIn(db, name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mode must be that of any newly created file: with a umask of 022 it is 0644. A database
    // left with the 0600 of a private temporary file could not be read by other users.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~CurrentUmask());
    EXPECT_EQ(osaltest::ReadText(PathIn(db, name)), RunTool(mDir, {"list", "--json", mFirst.library}).out);
    // Nothing else is left behind: the planted links and the database.
    std::set<std::string> names;
    if (DIR *d = opendir(db.c_str())) {
        while (const dirent *e = readdir(d)) {
            names.insert(e->d_name);
        }
        closedir(d);
    }
    // The folder's whole content is compared, so a temporary file forgotten by export would show,
    // and so would a planted link that it removed.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", name, name + ".tmp", "." + name + ".tmp"}));
}

TEST_F(LogfmtPipelineTest, KeysThatReadersDoNotKnowAreIgnoredWhateverTheirValue)
{
    const std::string good = mDir.Folder("good");
    ASSERT_EQ(RunTool(mDir, {"export", "-o", good, mFirst.library}).code, 0);
    const std::string name = "osal-formats-" + Identifier(mFirst.identifier) + ".jsonl";
    std::vector<std::string> lines = Lines(osaltest::ReadText(PathIn(good, name)));
    ASSERT_GE(lines.size(), 2u);
    const std::string id = Identifier(mFirst.identifier);
    // The answer from the untouched database is the measure for the one with the added keys.
    ToolResult want = RunTool(mDir, {"decode", "--db", good, id, std::to_string(mFirst.FirstFormat())});
    ASSERT_EQ(want.code, 0) << want.err;

    // Values of every JSON kind under keys a later version may add.
    const std::string extra =
        ",\"note\":{\"by\":[\"a\",1.5e3,-2,0.25,true,false,null,{\"x\":{}},[]],\"\\u00e9\":\"\\ud83d\\ude00\"}"
        ",\"weight\":-0.5E-3 , \"tags\" : [ ] ";
    for (size_t k : {size_t{0}, size_t{1}}) {
        // size() - 1 is the place of the closing brace, so the keys go in as the last ones of the
        // object. The spaces around the added commas and brackets are meant to be accepted too.
        lines[k].insert(lines[k].size() - 1, extra);
    }
    std::string text;
    for (const std::string &l : lines) {
        text += l + "\n";
    }
    const std::string db = mDir.Folder("db");
    osaltest::WriteBytes(PathIn(db, name), std::vector<unsigned char>(text.begin(), text.end()));
    ToolResult r = RunTool(mDir, {"decode", "--db", db, id, std::to_string(mFirst.FirstFormat())});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want.out);

    // Values that are no JSON, or nested without end, are refused by line.
    struct Case {
        std::string value;
        const char *message;
    };
    // Ignoring a key does not mean skipping its value unread: each of these breaks a rule of JSON
    // and must be named as such.
    const Case cases[] = {
        {"[1,]", "a JSON value expected"},
        {"{\"a\" 1}", "':' missing after key \"a\""},
        {"[1 2]", "',' or ']' expected"},
        {"-", "a malformed number"},
        {"1.", "a malformed number"},
        {"01", "a number with a leading zero"},
        {std::string(100000, '['), "nested too deeply"},
    };
    for (const Case &c : cases) {
        // Cut to ten characters, because the nested case is 100000 long.
        SCOPED_TRACE(c.value.substr(0, 10));
        std::vector<std::string> bad = Lines(osaltest::ReadText(PathIn(good, name)));
        bad[1].insert(bad[1].size() - 1, ",\"later\":" + c.value);
        std::string t;
        for (const std::string &l : bad) {
            t += l + "\n";
        }
        // Written over the file of the case before, so the folder holds a single database at any
        // time.
        osaltest::WriteBytes(PathIn(db, name), std::vector<unsigned char>(t.begin(), t.end()));
        ToolResult refused = RunTool(mDir, {"decode", "--db", db, id, std::to_string(mFirst.FirstFormat())});
        // Matters most for the deep nesting: the tool has to end by itself with a message, not die
        // from using up its stack.
        EXPECT_TRUE(refused.exited);
        EXPECT_EQ(refused.code, 2) << refused.err;
        EXPECT_NE(refused.err.find(PathIn(db, name) + ": line 2: column "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    }
}

TEST_F(LogfmtPipelineTest, FilterTakesCarriageReturnsBeforeTheNewlineAsPartOfTheLineEnd)
{
    // A log captured through a serial console or on another system ends its
    // lines with "\r\n"; the format's text is shown before the line end.
    const size_t at = mFirst.section.find(std::string("\0close socket!\0", 15));
    ASSERT_NE(at, std::string::npos);
    char numbers[64];
    // The match begins at the NUL before the format, so the format's own offset is at + 1.
    std::snprintf(numbers, sizeof(numbers), "[%s 0x%zx] ", Identifier(mFirst.identifier).c_str(), at + 1);
    const std::string line = std::string("12-24 10:00:00.000     1     1 E -: ") + numbers + "close socket!";
    const std::string shown = line + "  # fmt: close socket!";
    struct Case {
        std::string log;
        std::string out;
    };
    // The addition goes before "\r\n" and before a lone "\r" at the end of the input, and each
    // line keeps its own ending, even where the two kinds are mixed.
    const Case cases[] = {
        {line + "\r\n" + line + "\r\n", shown + "\r\n" + shown + "\r\n"},
        {line + "\r", shown + "\r"},  // the capture ended there
        {"plain\r\n" + line + "\n", "plain\r\n" + shown + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(osal::logfmt::EscapeText(c.log));
        const std::string log = mDir.File("crlf.log");
        osaltest::WriteBytes(log, std::vector<unsigned char>(c.log.begin(), c.log.end()));
        ToolResult r = RunTool(mDir, {"filter", "-i", log, mFirst.library});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // All numbered lines are decoded, so the summary counts 0 of them as failed.
        EXPECT_NE(r.err.find(" 0 of "), std::string::npos) << r.err;
    }
}

TEST_F(LogfmtPipelineTest, FilterDecodesATextWhoseValuesHoldNewlinesOverItsLines)
{
    // The log service writes a text as it is: a value with a newline goes
    // on over the next lines, which carry no numbers.
    const size_t at = mFirst.section.find(std::string("\0key: %s  value: %s \n\0", 22));
    ASSERT_NE(at, std::string::npos);
    char numbers[64];
    std::snprintf(numbers, sizeof(numbers), "[%s 0x%zx] ", Identifier(mFirst.identifier).c_str(), at + 1);
    const std::string head = std::string("12-24 10:00:00.000     1     1 D -: ") + numbers;
    // The format's own newline appears as a backslash and an n, so the addition stays on one line.
    const std::string fmt = "  # fmt: key: %s  value: %s \\n";
    const auto repeat = [](const std::string &piece, int times) {
        std::string out;
        for (int i = 0; i < times; i++) {
            out += piece;
        }
        return out;
    };
    struct Case {
        const char *what;
        std::string log;
        std::string out;
        // The number of numbered lines expected to pass undecoded; any such line makes the exit
        // status 1.
        int undecodable;
    };
    // In the first case the key is "multi\nline" and the value "v1\nv2". The format goes on the
    // first line, the one with the numbers, although the text is complete only lines later; the
    // following lines are written back unchanged.
    const Case cases[] = {
        {"a key and a value over four lines", head + "key: multi\nline  value: v1\nv2 \n\n",
         head + "key: multi" + fmt + "\nline  value: v1\nv2 \n\n", 0},
        {"then a record of its own", head + "key: a\nb  value: c \n" + head + "key: d  value: e \n",
         head + "key: a" + fmt + "\nb  value: c \n" + head + "key: d  value: e " + fmt + "\n", 0},
        // Lines that never complete the text: the next record, or the end.
        {"cut by the next record", head + "key: a\n" + head + "key: d  value: e \n",
         head + "key: a\n" + head + "key: d  value: e " + fmt + "\n", 1},
        {"cut by the end", head + "key: a\nb\n", head + "key: a\nb\n", 1},
        {"lines that cannot continue it", head + "key: a\nb  value: c \nnot part of it\n",
         head + "key: a" + fmt + "\nb  value: c \nnot part of it\n", 0},
        {"a corrupt line before others", head + "kex: a\nother\n", head + "kex: a\nother\n", 1},
        // Each held line matches the whole text again: at most 64 are held.
        {"64 lines after the first", head + "key: a" + repeat("\nb", 64) + "  value: c \n",
         head + "key: a" + fmt + repeat("\nb", 64) + "  value: c \n", 0},
        {"65 lines after the first", head + "key: a" + repeat("\nb", 65) + "  value: c \n",
         head + "key: a" + repeat("\nb", 65) + "  value: c \n", 1},
    };
    // The expected outputs also fix the order: lines held back while a text is still incomplete
    // must come out where they stood, whether or not it is completed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = mDir.File("multi.log");
        osaltest::WriteBytes(log, std::vector<unsigned char>(c.log.begin(), c.log.end()));
        ToolResult r = RunTool(mDir, {"filter", "-i", log, mFirst.library});
        EXPECT_EQ(r.code, c.undecodable == 0 ? 0 : 1) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(" " + std::to_string(c.undecodable) + " of "), std::string::npos) << r.err;
    }
}

TEST_F(LogfmtPipelineTest, AnIdentifierClaimedWithOtherFormatsIsReportedAndNeverDecoded)
{
    SKIP_WITHOUT_DEMO();
    // Same build ID, one format changed: another database claims the build.
    LibraryImage image(mFirst.library);
    // Only a letter changes and the build ID stays, so this file claims the first build's
    // identifier with other formats.
    image.Bytes()[image.At(image.Find("osal_log_fmt"), mPatchedOffset)] ^= 0x20;
    const std::string impostor = mDir.File("impostor.so");
    osaltest::WriteBytes(impostor, image.Bytes());
    const std::string db = mDir.Folder("db");
    const std::string other = mDir.Folder("other");
    ASSERT_EQ(RunTool(mDir, {"export", "-o", db, mFirst.library}).code, 0);
    ASSERT_EQ(RunTool(mDir, {"export", "-o", other, impostor}).code, 0);
    // The second build shares the folder with the impostor but has no rival, so its lines must
    // still be decoded.
    ASSERT_EQ(RunTool(mDir, {"export", "-o", other, mSecond.library}).code, 0);

    const std::string log = Capture(mFirst) + Capture(mSecond);
    osaltest::WriteBytes(mDir.File("log"), std::vector<unsigned char>(log.begin(), log.end()));
    ToolResult r = RunTool(mDir, {"filter", "--db", db, "--db", other, "-i", mDir.File("log")});
    EXPECT_EQ(r.code, 1);
    // A collision is reported, and it is also a failure: which of the two formats is right cannot
    // be told from the identifier.
    EXPECT_NE(r.err.find("have build identifier " + Identifier(mFirst.identifier) + " but different formats"),
              std::string::npos)
        << r.err;
    size_t firstLines = 0;
    for (const std::string &line : Lines(r.out)) {
        uint32_t id = 0;
        uint64_t offset = 0;
        if (Numbers(line, &id, &offset)) {
            const bool decoded = line.find("  # fmt: ") != std::string::npos;
            // Holds for every numbered line in both directions: the second build's are all
            // decoded, the first build's none, even those whose format is the same in both files.
            EXPECT_EQ(decoded, id == mSecond.identifier) << line;
            firstLines += id == mFirst.identifier ? 1 : 0;
        }
    }
    // Without a line of the disputed build the check above would prove nothing.
    EXPECT_GT(firstLines, 0u);
    // The collision is found between a database and a library as well, and decode prints no format
    // at all rather than one of the two.
    ToolResult d = RunTool(mDir, {"decode", "--db", db, impostor, Identifier(mFirst.identifier), "0"});
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.out, "");
    EXPECT_NE(d.err.find("but different formats"), std::string::npos) << d.err;
    // The same build twice, as a library and as its database, is no collision.
    d = RunTool(mDir, {"decode", "--db", db, mFirst.library, Identifier(mFirst.identifier), std::to_string(mFirst.FirstFormat())});
    // What counts is whether the formats differ, not how many sources name the identifier.
    EXPECT_EQ(d.code, 0) << d.err;
}

// A log line "[ID OFFSET] TEXT" for the format `format` of `build`.
std::string NumberedLine(const Build &build, const std::string &format, const std::string &text)
{
    // The NULs on both sides restrict the match to a whole string of the section, so the format
    // must not be its very first string. The offset is one past the match.
    const size_t at = build.section.find('\0' + format + '\0');
    EXPECT_NE(at, std::string::npos) << format;
    char numbers[64];
    std::snprintf(numbers, sizeof(numbers), "[%s 0x%zx] ", Identifier(build.identifier).c_str(), at + 1);
    // An empty text gives just the beginning of a line, up to the blank after the numbers, which
    // one test uses as the head of an overlong line.
    return std::string("12-24 10:00:00.000     1     1 W HThread: ") + numbers + text;
}

TEST_F(LogfmtPipelineTest, FilterTakesATextOfTheServicesLongestLengthAsCutShort)
{
    // The log service cuts a text at 4095 bytes: a text of that length may
    // be the beginning of what its format printed; a shorter one is whole.
    const std::string format = "%s: ThreadName can't be empty.";
    struct Case {
        size_t length;
        bool decoded;
    };
    // The text is only the letter n and never reaches ": ThreadName", so just a cut can explain
    // it: %s took all the letters and the rest was lost. At 4094 bytes nothing was cut, so the
    // text does not fit.
    const Case cases[] = {{4094, false}, {4095, true}, {4096, true}};
    const std::string shownSuffix = "  # fmt: " + format + "\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string line = NumberedLine(mFirst, format, std::string(c.length, 'n'));
        const std::string log = line + "\n";
        osaltest::WriteBytes(mDir.File("cut.log"), std::vector<unsigned char>(log.begin(), log.end()));
        ToolResult r = RunTool(mDir, {"filter", "-i", mDir.File("cut.log"), mFirst.library});
        EXPECT_EQ(r.code, c.decoded ? 0 : 1) << r.err;
        // A decoded line gets its newline from the suffix, an undecoded one from the log itself.
        std::string want = c.decoded ? line : log;
        want += c.decoded ? shownSuffix : "";
        // Compared inside EXPECT_TRUE, so a failure does not print two texts of over 4000
        // characters.
        EXPECT_TRUE(r.out == want) << "decoded: " << c.decoded;
    }
}

TEST_F(LogfmtPipelineTest, FilterPassesLinesLongerThanItsBoundOnUndecodedAndCountsThem)
{
    // Such a line is no text of the log service: it passes on byte for byte,
    // read in pieces, and is counted; the lines around it decode.
    const std::string format = "%s: ThreadName can't be empty.";
    const std::string good = NumberedLine(mFirst, format, "SetThreadName: ThreadName can't be empty.");
    const std::string shown = good + "  # fmt: " + format + "\n";
    // 2 to the power of 20 is 1048576, the number in the message below.
    constexpr size_t kBound = size_t{1} << 20;
    const std::string head = NumberedLine(mFirst, format, "");
    struct Case {
        const char *what;
        std::string line;
        bool numbered;
        bool tooLong;
    };
    // A line of exactly the bound is still an ordinary one; one byte more makes it too long. Three
    // times the bound needs several reads, and the case with a carriage return checks that the end
    // of such a line survives too.
    const Case cases[] = {
        {"at the bound, no numbers", std::string(kBound, 'x'), false, false},
        {"one byte over, no numbers", std::string(kBound + 1, 'x'), false, true},
        {"three times over, numbers", head + std::string(3 * kBound, 'x'), true, true},
        {"three times over, carriage return", head + std::string(3 * kBound, 'x') + "\r", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A decodable line on each side shows that the tool finds its place again after the long
        // one.
        std::string log = good;
        log += "\n";
        log += c.line;
        log += "\n";
        log += good;
        log += "\n";
        osaltest::WriteBytes(mDir.File("long.log"), std::vector<unsigned char>(log.begin(), log.end()));
        ToolResult r = RunTool(mDir, {"filter", "-i", mDir.File("long.log"), mFirst.library});
        // Length alone is no failure: the status becomes 1 only when the line that passed
        // undecoded carries numbers.
        EXPECT_EQ(r.code, c.numbered ? 1 : 0) << r.err;
        std::string want = shown;
        want += c.line;
        want += "\n";
        want += shown;
        EXPECT_TRUE(r.out == want) << "the long line passes unchanged";
        EXPECT_EQ(r.err.find("line 2: longer than 1048576 bytes: passed on undecoded\n") != std::string::npos,
                  c.tooLong)
            << r.err;
        // The two good lines count in each case. A long line with numbers makes it 1 of 3, one
        // without leaves it at 0 of 2.
        EXPECT_NE(r.err.find(std::string(c.numbered ? "1" : "0") + " of " + (c.numbered ? "3" : "2") +
                             " lines with a build identifier"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(LogfmtPipelineTest, FilterSaysSoWhenNoLineCarriesNumbers)
{
    // A log without numbers, binary data and an empty file. The second has its length given, so
    // that the NUL inside it does not end it.
    for (const std::string &log : {std::string("12-24 10:00:00.000     1     1 W HThread: SetThreadName: x\n"),
                                   std::string("\x1f\x8b\x08\x00 compressed", 15), std::string()}) {
        osaltest::WriteBytes(mDir.File("plain.log"), std::vector<unsigned char>(log.begin(), log.end()));
        ToolResult r = RunTool(mDir, {"filter", "-i", mDir.File("plain.log"), mFirst.library});
        // Having nothing to decode is a hint for the user and not an error, so the status stays 0
        // and the input is written back unchanged.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, log);
        EXPECT_NE(r.err.find("no line of " + mDir.File("plain.log") +
                             " carries a build identifier and offset (\"[0xBUILDID 0xOFFSET]\"): was it captured "
                             "with PLATFORM_LOG_SHOW_FMT=1"),
                  std::string::npos)
            << r.err;
        // The hint takes the place of the usual summary, which would only say "0 of 0 lines".
        EXPECT_EQ(r.err.find(" of 0 lines"), std::string::npos) << r.err;
    }
}

TEST_F(LogfmtPipelineTest, FilterWithoutSourcesReadsTheDatabasesInstalledWithTheTool)
{
    // A prefix of its own: bin/osal-logfmt and share/osal/formats beside it.
    const std::string prefix = mDir.Folder("prefix");
    // The tool looks for its databases relative to where it is itself, so it has to run from a
    // copy inside this prefix.
    const std::string tool = mDir.Folder("prefix/bin") + "/osal-logfmt";
    osaltest::WriteBytes(tool, osaltest::ReadBytes(osaltest::ToolPath()));
    // The copy was written as plain bytes and needs the right to be executed.
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    const std::string format = "%s: ThreadName can't be empty.";
    const std::string line = NumberedLine(mFirst, format, "SetThreadName: ThreadName can't be empty.");
    const std::string log = line + "\n";
    osaltest::WriteBytes(mDir.File("one.log"), std::vector<unsigned char>(log.begin(), log.end()));

    // No source on the command line and no folder installed yet: a usage error that says where the
    // tool looked.
    ToolResult none = RunProgram(mDir, tool, {"filter", "-i", mDir.File("one.log")});
    EXPECT_EQ(none.code, 2) << none.err;
    EXPECT_NE(none.err.find("no databases are installed with the tool at " + prefix + "/bin/"), std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find("usage: osal-logfmt filter"), std::string::npos) << none.err;

    // Only the parents are made here; the last folder, formats, is left for export to make.
    mDir.Folder("prefix/share");
    mDir.Folder("prefix/share/osal");
    // export makes the folders it writes to.
    ToolResult exported = RunTool(mDir, {"export", "-o", prefix + "/share/osal/formats", mFirst.library});
    ASSERT_EQ(exported.code, 0) << exported.err;
    ToolResult r = RunProgram(mDir, tool, {"filter", "-i", mDir.File("one.log")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, line + "  # fmt: " + format + "\n");
    // Given sources, it reads only those.
    ToolResult other = RunProgram(mDir, tool, {"filter", "-i", mDir.File("one.log"), mSecond.library});
    // The installed folder could decode the line, but a library is given, and that replaces the
    // folder instead of adding to it.
    EXPECT_EQ(other.code, 1) << other.err;
    EXPECT_EQ(other.out, log);
}

TEST_F(LogfmtPipelineTest, ExportMakesTheFoldersItWritesToAndRefusesACollision)
{
    // Only a path: none of the three folders exists yet, so export has to make them one after
    // another.
    const std::string nested = mDir.File("a/b/c");
    ToolResult r = RunTool(mDir, {"export", "-o", nested, mFirst.library, mSecond.library});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const Build *b : {&mFirst, &mSecond}) {
        EXPECT_EQ(osaltest::ReadText(nested + "/osal-formats-" + Identifier(b->identifier) + ".jsonl"),
                  RunTool(mDir, {"list", "--json", b->library}).out);
    }
    // A regular file where a folder is needed. The message must name that file, not the longer
    // path that could not be made below it.
    osaltest::WriteBytes(mDir.File("file"), {'x'});
    ToolResult blocked = RunTool(mDir, {"export", "-o", mDir.File("file") + "/db", mFirst.library});
    EXPECT_EQ(blocked.code, 2);
    EXPECT_NE(blocked.err.find(mDir.File("file") + ": not a folder"), std::string::npos) << blocked.err;

    // Two libraries of one build identifier with other formats: nothing is
    // written, as no database could tell their lines apart. The same build
    // given twice is one build.
    LibraryImage image(mFirst.library);
    // The build ID is left alone, so this library collides with the first one, while the second
    // build in the same call is sound.
    image.Bytes()[image.At(image.Find("osal_log_fmt"), mPatchedOffset)] ^= 0x20;
    const std::string impostor = mDir.File("impostor.so");
    osaltest::WriteBytes(impostor, image.Bytes());
    const std::string db = mDir.Folder("collision");
    // The impostor comes last on purpose: the sources have to be compared before the first
    // database is written, or the sound ones would already be in the folder.
    ToolResult collided = RunTool(mDir, {"export", "-o", db, mFirst.library, mSecond.library, impostor});
    EXPECT_EQ(collided.code, 1) << collided.err;
    EXPECT_NE(collided.err.find("both " + mFirst.library + " and " + impostor + " have build identifier " +
                                Identifier(mFirst.identifier) + " but different formats"),
              std::string::npos)
        << collided.err;
    EXPECT_EQ(collided.out, "");
    EXPECT_TRUE(Lines(osaltest::ReadText(db + "/osal-formats-" + Identifier(mSecond.identifier) + ".jsonl")).empty())
        << "no database written";
    struct stat st {};
    // stat has to fail, as the file of the disputed build must not exist.
    EXPECT_NE(stat((db + "/osal-formats-" + Identifier(mFirst.identifier) + ".jsonl").c_str(), &st), 0);
    ToolResult twice = RunTool(mDir, {"export", "-o", db, mFirst.library, mFirst.library});
    EXPECT_EQ(twice.code, 0) << twice.err;
}

TEST_F(LogfmtPipelineTest, CorruptDatabasesAreRefusedWithTheirFileAndLine)
{
    const std::string good = mDir.Folder("good");
    ASSERT_EQ(RunTool(mDir, {"export", "-o", good, mFirst.library}).code, 0);
    const std::string name = "osal-formats-" + Identifier(mFirst.identifier) + ".jsonl";
    const std::string text = osaltest::ReadText(good + "/" + name);
    const std::vector<std::string> lines = Lines(text);
    // The cases below replace, cut and swap the header and the first two formats, so all three
    // lines must be there.
    ASSERT_GE(lines.size(), 3u);
    const std::string id = Identifier(mFirst.identifier);
    auto join = [](const std::vector<std::string> &ls) {
        std::string t;
        for (const std::string &l : ls) {
            t += l + "\n";
        }
        return t;
    };
    auto replaced = [&](size_t line, const std::string &with) {
        std::vector<std::string> ls = lines;
        ls[line] = with;
        return join(ls);
    };
    struct Case {
        const char *what;
        std::string text;
        std::string message;
    };
    // The first offset outside the section, since offsets start at 0; a format placed there has no
    // room at all.
    const std::string size = std::to_string(mFirst.section.size());
    // Each case breaks a single rule of the format, and its message is the text expected after the
    // file's name. In "out of order" the first format follows the second one, so its offset lies
    // before the end of the line above it.
    const Case cases[] = {
        {"empty", "", "empty: not a format database"},
        {"not JSON", "hello\n", "line 1: column 1: not a JSON object"},
        {"cut inside a line", lines[0] + "\n" + lines[1].substr(0, lines[1].size() - 3), "line 2: column * string not closed"},
        {"no header", join({lines[1], lines[2]}), "line 1: not a format database: no \"osal_log_formats\""},
        {"another version", replaced(0, "{\"osal_log_formats\":2,\"identifier\":\"" + id + "\",\"section_size\":1}"),
         "line 1: database version 2"},
        {"identifier not hexadecimal", replaced(0, "{\"osal_log_formats\":1,\"identifier\":\"0xABCDEFGH\",\"section_size\":1}"),
         "line 1: \"identifier\" is not 0x and 8"},
        {"another identifier", replaced(2, "{\"identifier\":\"0x00000000\",\"offset\":900,\"format\":\"x\"}"),
         "line 3: identifier 0x00000000 differs from the header's"},
        {"out of order", join({lines[0], lines[2], lines[1]}),
         "line 3: offset " + std::to_string(mFirst.FirstFormat()) + " is not past the previous format's end"},
        {"past the section", replaced(2, "{\"identifier\":\"" + id + "\",\"offset\":" + size + ",\"format\":\"x\"}"),
         "line 3: the format at offset " + size + " does not end inside the section"},
        {"a NUL in a format", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":0,\"format\":\"a\\u0000b\"}"),
         "line 2: the format at offset 0 holds a NUL"},
        {"unknown level", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":0,\"level\":\"loud\",\"format\":\"x\"}"),
         "line 2: \"level\" is not one of"},
        {"missing format", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":0}"), "line 2: no \"format\""},
        {"offset as text", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":\"0\",\"format\":\"x\"}"),
         "line 2: \"offset\" is not a whole number"},
        {"huge offset", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":99999999999999999999,\"format\":\"x\"}"),
         "line 2: column * a number too large"},
        {"unknown escape", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":0,\"format\":\"\\q\"}"),
         "line 2: column * unknown escape '\\q'"},
        {"lone low surrogate", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":0,\"format\":\"\\udfff\"}"),
         "line 2: column * a lone low surrogate"},
        {"raw bytes that are not UTF-8", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":0,\"format\":\"\xff\"}"),
         "line 2: column * bytes that are not UTF-8"},
        {"key twice", replaced(1, "{\"identifier\":\"" + id + "\",\"offset\":0,\"offset\":1,\"format\":\"x\"}"),
         "line 2: column * key \"offset\" twice"},
        {"text after the object", replaced(1, lines[1] + " x"), "line 2: column * text after the object"},
    };
    // A run under valgrind takes about a second: there, decode alone, and
    // fewer cuts below.
    const bool slow = osaltest::RunningOnValgrind();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, because all the databases in a folder are read and one left over
        // would spoil the next case.
        TempDir dir;
        const std::string db = dir.Folder("db");
        osaltest::WriteBytes(PathIn(db, name), std::vector<unsigned char>(c.text.begin(), c.text.end()));
        // The broken database has to be refused even though the offset asked for is a good one,
        // and with no output on the way.
        std::vector<std::vector<std::string>> runs = {{"decode", "--db", db, id, std::to_string(mFirst.FirstFormat())}};
        if (!slow) {
            runs.push_back({"filter", "--db", db});
        }
        for (const std::vector<std::string> &args : runs) {
            ToolResult r = RunTool(dir, args);
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.code, 2) << args[0] << ": " << r.err;
            EXPECT_EQ(r.out, "") << args[0];
            // "*" stands for the column.
            const size_t star = c.message.find('*');
            std::string head = PathIn(db, name);
            head += ": ";
            head += c.message.substr(0, star);
            const size_t at = r.err.find(head);
            EXPECT_NE(at, std::string::npos) << args[0] << ": " << r.err;
            if (star != std::string::npos && at != std::string::npos) {
                // The search starts behind the first part, and star + 2 skips the star and the
                // blank after it, so any column number may stand between the two parts.
                EXPECT_NE(r.err.find(": " + c.message.substr(star + 2), at + head.size()), std::string::npos)
                    << args[0] << ": " << r.err;
            }
        }
    }
    // A folder without databases, or none at all.
    TempDir empty;
    ToolResult r = RunTool(empty, {"decode", "--db", empty.Folder("none"), id, "0"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no format database (*.jsonl) in the folder"), std::string::npos) << r.err;
    // File names a path and makes nothing, so this folder is truly absent, unlike the empty one
    // above, and the two have different messages.
    r = RunTool(empty, {"filter", "--db", empty.File("missing")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("cannot open the folder"), std::string::npos) << r.err;

    // Every cut of a good database: refused cleanly, or read when the cut
    // falls on a line's end.
    for (size_t cut = 0; cut < text.size(); cut += slow ? text.size() / 8 : 7) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDir dir;
        const std::string db = dir.Folder("db");
        osaltest::WriteBytes(PathIn(db, name), std::vector<unsigned char>(text.begin(), text.begin() + static_cast<long>(cut)));
        ToolResult cutRun = RunTool(dir, {"decode", "--db", db, id, std::to_string(mFirst.FirstFormat())});
        ASSERT_TRUE(cutRun.exited);
        // A cut at a line's end leaves a shorter but valid database. The status is then 0 if the
        // first format is still in it and 1 if it is not; a cut inside a line gives 2.
        EXPECT_TRUE(cutRun.code == 0 || cutRun.code == 1 || cutRun.code == 2) << cutRun.code << cutRun.err;
        // Holds both ways: a refusal always names the file, and a database that could be read is
        // not complained about.
        EXPECT_EQ(cutRun.code == 2, cutRun.err.find(PathIn(db, name) + ": ") != std::string::npos) << cutRun.err;
    }
}

// objcopy splits a library as packagers do; the test is skipped without it.
bool Objcopy(const std::vector<std::string> &args)
{
    // Each argument is put in single quotes for the shell, so blanks in a path do no harm, but a
    // path must not contain a single quote itself.
    std::string command = "objcopy";
    for (const std::string &a : args) {
        command += " '" + a + "'";
    }
    // False stands for a missing program as well as for a failed run, since the shell reports both
    // with a status other than 0.
    return std::system((command + " 2>/dev/null").c_str()) == 0;  // NOLINT(cert-env33-c): test-only, fixed names
}

TEST_F(LogfmtPipelineTest, SplitDebugFilesNameTheFileThatHoldsTheFormats)
{
    if (osaltest::RunningOnValgrind()) {
        GTEST_SKIP() << "objcopy would run under valgrind too, which fails it for objcopy's own leaks";
    }
    const std::string debug = mDir.File("libosal.so.debug");
    const std::string stripped = mDir.File("libosal.so");
    const std::string anonymous = mDir.File("anonymous.so");
    // Doubles as the test for objcopy itself: if this first call fails the test is skipped, while
    // the later ones must succeed.
    if (!Objcopy({"--only-keep-debug", mFirst.library, debug})) {
        GTEST_SKIP() << "objcopy is not available";
    }
    ASSERT_TRUE(Objcopy({"--strip-debug", mFirst.library, stripped}));
    // Takes the build ID out of the stripped copy and leaves a link to the debug file's name as
    // the only way back to it.
    ASSERT_TRUE(Objcopy({"--remove-section=.note.gnu.build-id", "--add-gnu-debuglink=" + debug, stripped, anonymous}));
    std::string buildId;
    {
        ToolResult listed = RunTool(mDir, {"list", mFirst.library});
        // "build ID: " is 10 characters long, and the ID behind it is 20 bytes, written as 40
        // hexadecimal digits.
        buildId = listed.out.substr(listed.out.find("build ID: ") + 10, 40);
    }
    const std::string id = Identifier(mFirst.identifier);
    ToolResult want = RunTool(mDir, {"list", mFirst.library});
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Neither half is enough alone: the debug file has the build ID but no formats, the anonymous
    // library has formats but no ID. Given together they must work like the original, while the
    // stripped library, which kept both, needs no partner.
    const Case cases[] = {
        {"debug file alone", {"list", debug}, 2,
         debug + ": a split debug file: its section osal_log_fmt has no contents; the formats are in the "
                 "stripped library with build ID " + buildId},
        {"stripped library", {"list", stripped}, 0, ""},
        {"library and its debug file", {"list", stripped, debug}, 0, ""},
        {"library without build ID", {"list", anonymous}, 2,
         anonymous + ": no GNU build ID, so no logged line can be matched to it; its split debug file "
                     "libosal.so.debug has it"},
        {"library without build ID and its debug file", {"list", anonymous, debug}, 0, ""},
        {"decode with the pair", {"decode", anonymous, debug, id, std::to_string(mFirst.FirstFormat())}, 0, ""},
        {"check on the debug file", {"check", debug}, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = RunTool(mDir, c.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // The listing must equal that of the whole library, so neither the file's name nor the
        // splitting may show in it.
        if (c.args[0] == "list" && c.code == 0) {
            EXPECT_EQ(r.out, want.out) << "the identifier and formats of the original";
        }
        if (c.args[0] == "check") {
            EXPECT_NE(r.out.find("a split debug file, whose formats are in the stripped library"), std::string::npos)
                << r.out;
        }
    }
}

TEST(LogfmtLevelsTest, ALevelStringRightBeforeAFormatIsItsLevel)
{
    // A level of 0 means that none is recorded, and terminated is false for a last string that the
    // section's end cuts off.
    struct Expect {
        uint64_t offset;
        std::string text;
        int level;
        bool terminated;
    };
    struct Case {
        const char *what;
        std::string section;
        std::vector<Expect> formats;
    };
    using S = std::string;
    // The lengths are given because the sections contain NULs. In the first case the level is at 0
    // and "fmt" at 2 to 4, the next level is at 6 and "x" at 8. A level is joined to a format only
    // when that starts right after its NUL; with padding or nothing behind it, it remains a string
    // of its own.
    const Case cases[] = {
        {"levels before formats", S("\x05\0fmt\0\x03\0x\0", 10), {{2, "fmt", 5, true}, {8, "x", 3, true}}},
        {"a library without levels", S("a\0bc\0", 5), {{0, "a", 0, true}, {2, "bc", 0, true}}},
        {"some formats with a level", S("a\0\x06\0b\0", 6), {{0, "a", 0, true}, {4, "b", 6, true}}},
        {"a level with no format after it", S("a\0\x04\0", 4), {{0, "a", 0, true}, {2, "\x04", 0, true}}},
        {"a level, then padding", S("\x04\0\0b\0", 5), {{0, "\x04", 0, true}, {3, "b", 0, true}}},
        {"not a level: 7", S("\x07\0b\0", 4), {{0, "\x07", 0, true}, {2, "b", 0, true}}},
        {"not a level: two bytes", S("\x05\x05\0b\0", 5), {{0, "\x05\x05", 0, true}, {3, "b", 0, true}}},
        {"a level before the cut last format", S("\x05\0ab", 4), {{2, "ab", 5, false}}},
        {"a level cut", S("\x05", 1), {{0, "\x05", 0, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<osal::logfmt::Format> formats =
            osal::logfmt::ScanFormats(std::vector<unsigned char>(c.section.begin(), c.section.end()));
        // A level string joined to its format must not appear as an entry too, so the count alone
        // already tells much.
        ASSERT_EQ(formats.size(), c.formats.size());
        for (size_t i = 0; i < formats.size(); i++) {
            EXPECT_EQ(formats[i].offset, c.formats[i].offset) << i;
            EXPECT_EQ(formats[i].text, c.formats[i].text) << i;
            EXPECT_EQ(formats[i].level, c.formats[i].level) << i;
            EXPECT_EQ(formats[i].terminated, c.formats[i].terminated) << i;
            // True for a lone byte of 3 to 6 that was left as an entry of its own, such as "\x04"
            // before padding. The cut "\x05" is none, because its NUL is missing.
            EXPECT_EQ(osal::logfmt::IsLevelString(formats[i]),
                      c.formats[i].terminated && c.formats[i].text.size() == 1 && c.formats[i].text[0] >= 3 &&
                          c.formats[i].text[0] <= 6)
                << i;
        }
    }
}

TEST(LogfmtCommandLineTest, VersionHelpAndLongOptions)
{
    TempDir dir;
    for (const char *flag : {"--version", "-V"}) {
        ToolResult r = RunTool(dir, {flag});
        EXPECT_TRUE(r.exited && r.code == 0) << flag;
        EXPECT_EQ(r.out, std::string("osal-logfmt ") + OSAL_EXPECTED_VERSION + "\n") << flag;
    }
    // The tool's help names every command; each command's help shows its
    // own usage and options, and no other command's.
    ToolResult r = RunTool(dir, {"--help"});
    EXPECT_EQ(r.code, 0);
    const char *const commands[] = {"list", "decode", "filter", "export", "check"};
    // The blank after the name makes sure that the whole word is found and not the beginning of a
    // longer one.
    for (const char *command : commands) {
        EXPECT_NE(r.out.find(std::string("osal-logfmt ") + command + " "), std::string::npos) << r.out;
    }
    struct HelpCase {
        std::vector<std::string> args;
        std::string usage;
        std::vector<std::string> options;
    };
    // Help is asked for in each form the tool takes: the long and the short option, the option
    // after another argument, and the help command. options holds words that must appear in the
    // text.
    const HelpCase helps[] = {
        {{"list", "--help"}, "usage: osal-logfmt list [--json] LIB", {"--json"}},
        {{"decode", "--help"}, "usage: osal-logfmt decode [--json] [--db DIR]...", {"--json", "--db DIR"}},
        {{"filter", "-h"}, "usage: osal-logfmt filter [--db DIR]...", {"--db DIR", "--input LOG"}},
        {{"export", LibraryPath(), "--help"}, "usage: osal-logfmt export [--output DIR]", {"--output DIR"}},
        {{"check", "--help"}, "usage: osal-logfmt check LIB", {}},
        {{"help", "filter"}, "usage: osal-logfmt filter [--db DIR]...", {"--input LOG"}},
    };
    for (const HelpCase &h : helps) {
        SCOPED_TRACE(h.args[0] + " " + h.args[1]);
        ToolResult help = RunTool(dir, h.args);
        EXPECT_EQ(help.code, 0) << help.err;
        // Position 0 again: the usage has to be the first thing printed, on standard output and
        // with status 0.
        EXPECT_EQ(help.out.rfind(h.usage, 0), 0u) << help.out;
        for (const std::string &option : h.options) {
            EXPECT_NE(help.out.find(option), std::string::npos) << help.out;
        }
        for (const char *other : commands) {
            // Leaves out the command whose help this is, which is recognised by its own usage
            // line; all the others must be absent.
            if (h.usage.find(std::string("osal-logfmt ") + other + " ") == std::string::npos) {
                EXPECT_EQ(help.out.find(std::string("osal-logfmt ") + other + " "), std::string::npos)
                    << "another command's usage: " << help.out;
            }
        }
    }
    // A usage error shows the usage of the command it was made with.
    ToolResult wrong = RunTool(dir, {"list", "--db", "x", LibraryPath()});
    // --db belongs to decode and filter. list has to refuse it, and with its own usage only,
    // although other commands know the option.
    EXPECT_EQ(wrong.code, 2);
    EXPECT_NE(wrong.err.find("usage: osal-logfmt list "), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("osal-logfmt decode "), std::string::npos) << wrong.err;
    // Four kinds of mistake: an unknown option, an option without its value, an option that only
    // other commands have, and a command without the library it needs.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list", "--frobnicate", LibraryPath()},
          std::vector<std::string>{"decode", "--db"}, std::vector<std::string>{"check", "--json", LibraryPath()},
          std::vector<std::string>{"export"}}) {
        ToolResult bad = RunTool(dir, args);
        // The last case has a single argument, so the second is looked at only where there is one.
        EXPECT_EQ(bad.code, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_NE(bad.err.find("usage: osal-logfmt"), std::string::npos) << bad.err;
    }
}

}  // namespace
