// SPDX-License-Identifier: Apache-2.0
// osal-logfmt symbolize on the frames of a program split into a stripped
// binary and its debug file: every frame of the program's static functions
// comes back as its function and the line of its call, from the debug file
// found by build ID, from a folder of unstripped files, or from the file
// given; a build ID without debug file leaves its frames as they are.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads in binary so a copy made from the result keeps its bytes; a file that can't be opened
// gives an empty string.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool CopyFile(const std::string &from, const std::string &to)
{
    std::ofstream out(to, std::ios::binary);
    out << ReadFile(from);
    return out.good();
}

// Makes the word one literal shell argument. Nothing is special inside single quotes, so a quote
// in the word closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string Quote(const std::string &word)
{
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs `command` through the shell; its exit status, -1 if it did not exit.
int RunShell(const std::string &command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SymbolizeTest : public testing::Test {
protected:
    // Runs before each test, so each has its own folder, log and expectations. A failed ASSERT
    // here keeps the test body from running.
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/osal-symbolize-XXXXXX";
        // mkdtemp writes the generated name over the X's in place, so the path is taken from
        // pattern only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mDir = pattern;
        // The stripped program runs; its log is what a device would give.
        ASSERT_EQ(RunShell(Quote(OSAL_TEST_STRIPPED) + " >" + Quote(mDir + "/expect.txt") + " 2>" +
                      Quote(mDir + "/log.txt")),
                  0)
            << ReadFile(mDir + "/log.txt");
        std::istringstream expect(ReadFile(mDir + "/expect.txt"));
        // The loop's own read takes the leading "expect", the body the other three fields: "expect
        // 1 Middle 31" becomes mExpect[1] = "Middle at <source>:31".
        for (std::string word, function; expect >> word;) {
            int frame = 0;
            int line = 0;
            expect >> frame >> function >> line;
            mExpect[frame] = function + " at " + std::string(OSAL_TEST_SYMBOLIZE_SOURCE) + ":" +
                             std::to_string(line);
        }
        ASSERT_EQ(mExpect.size(), 3u) << ReadFile(mDir + "/expect.txt");
        // Frame 0 lies in the program itself, so its build ID is the program's and not that of a
        // library further up the stack.
        const std::smatch id = Find(ReadFile(mDir + "/log.txt"), R"(#00 pc [0-9a-f]+  \S+ \(BuildId: ([0-9a-f]+)\))");
        ASSERT_FALSE(id.empty()) << ReadFile(mDir + "/log.txt");
        mBuildId = id[1].str();
    }

    // gtest calls this even when SetUp failed, so a partly filled folder is removed too.
    void TearDown() override { (void)RunShell("rm -rf " + Quote(mDir)); }

    // The result points into `kept`, so it is valid only until the next call; copy out what is
    // needed, as SetUp does with the build ID. It is empty when nothing matches.
    static std::smatch Find(const std::string &text, const char *pattern)
    {
        // An smatch holds iterators into the searched string. Callers pass temporaries, so the
        // text must be kept beyond the call.
        static std::string kept;
        kept = text;
        std::smatch m;
        std::regex_search(kept, m, std::regex(pattern));
        return m;
    }

    struct Output {
        int status;
        std::vector<std::string> lines;
        std::string errors;
    };
    // `args` goes to the shell unquoted because it may hold several words; callers quote the paths
    // in it. Each call overwrites out.txt and err.txt, whose contents are returned in the Output.
    Output Symbolize(const std::string &args) const
    {
        Output out;
        out.status = RunShell(Quote(OSAL_TEST_LOGFMT) + " symbolize " + args + " --input " + Quote(mDir + "/log.txt") +
                         " >" + Quote(mDir + "/out.txt") + " 2>" + Quote(mDir + "/err.txt"));
        std::istringstream lines(ReadFile(mDir + "/out.txt"));
        for (std::string line; std::getline(lines, line);) {
            out.lines.push_back(line);
        }
        out.errors = ReadFile(mDir + "/err.txt");
        return out;
    }

    std::string mDir;
    std::string mBuildId;
    std::map<int, std::string> mExpect;  // frame -> "function at file:line"
};

TEST_F(SymbolizeTest, EveryFrameOfTheProgramGetsItsFunctionAndLine)
{
    // The build ID's first two digits name the folder and the rest the file: abcdef is looked up
    // as .build-id/ab/cdef.debug.
    const std::string buildIdDir = mDir + "/debug/.build-id/" + mBuildId.substr(0, 2);
    ASSERT_EQ(RunShell("mkdir -p " + Quote(buildIdDir) + " " + Quote(mDir + "/unstripped")), 0);
    ASSERT_TRUE(CopyFile(OSAL_TEST_DEBUG_FILE, buildIdDir + "/" + mBuildId.substr(2) + ".debug"));
    ASSERT_TRUE(CopyFile(OSAL_TEST_UNSTRIPPED, mDir + "/unstripped/prog"));
    struct Case {
        const char *what;
        std::string args;
    };
    const Case cases[] = {
        {"split debug file by build ID", "--debug-dir " + Quote(mDir + "/debug")},
        {"folder of unstripped files", "--debug-dir " + Quote(mDir + "/unstripped")},
        {"the debug file given", Quote(OSAL_TEST_DEBUG_FILE)},
        {"the unstripped file given", Quote(OSAL_TEST_UNSTRIPPED)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Output out = Symbolize(c.args);
        std::map<int, std::string> got;
        // Group 1 is the frame number, group 2 the text added after "  # ". A frame left as it was
        // has no such text and does not match.
        const std::regex kFrame(R"(#(\d\d) pc [0-9a-f]{16}  \S+ \(BuildId: [0-9a-f]+\)  # (.*)$)");
        for (const std::string &line : out.lines) {
            std::smatch m;
            if (std::regex_search(line, m, kFrame)) {
                got[std::stoi(m[1].str())] = m[2].str();
            }
        }
        // A frame that was not symbolized is absent from `got`; operator[] then yields an empty
        // string, which differs from the expected text.
        for (const auto &want : mExpect) {
            EXPECT_EQ(got[want.first], want.second) << "frame " << want.first << "\n" << out.errors;
        }
        // The lines of libraries without debug file here stay as they are.
        EXPECT_NE(out.errors.find(" of an unknown build ID"), std::string::npos) << out.errors;
    }
}

TEST_F(SymbolizeTest, FramesOfAnUnknownBuildIdStayAsTheyAreAndAreCounted)
{
    // The folder has to exist: a missing one is refused with status 2, while an empty one gives
    // status 1.
    ASSERT_EQ(RunShell("mkdir -p " + Quote(mDir + "/empty")), 0);
    const Output out = Symbolize("--debug-dir " + Quote(mDir + "/empty"));
    EXPECT_EQ(out.status, 1);
    std::istringstream log(ReadFile(mDir + "/log.txt"));
    std::vector<std::string> in;
    for (std::string line; std::getline(log, line);) {
        in.push_back(line);
    }
    // Compares the whole log, so lines that are not frames must also pass through unchanged and in
    // order.
    EXPECT_EQ(out.lines, in);
    // Counts the frame lines in the log itself, since the number of library frames differs between
    // systems.
    const size_t frames = static_cast<size_t>(std::count_if(in.begin(), in.end(), [](const std::string &l) {
        return l.find(" pc ") != std::string::npos && l.find("(BuildId: ") != std::string::npos;
    }));
    EXPECT_NE(out.errors.find(std::to_string(frames) + " of an unknown build ID"), std::string::npos) << out.errors;
    EXPECT_NE(out.errors.find("build ID " + mBuildId + ": no debug file"), std::string::npos) << out.errors;
}

TEST_F(SymbolizeTest, JsonGivesOneObjectPerFrameLine)
{
    const Output out = Symbolize("--json " + Quote(OSAL_TEST_DEBUG_FILE));
    // Stops here on short output, as the loop indexes the first three lines.
    ASSERT_GE(out.lines.size(), 3u) << out.errors;
    // `i` is both the output line and the frame number, so the objects must come in frame order
    // from frame 0.
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(out.lines[i]);
        const std::string &want = mExpect[static_cast<int>(i)];
        const std::string function = want.substr(0, want.find(" at "));
        // Searches from the end, so a colon within the source path does no harm.
        const std::string line = want.substr(want.rfind(':') + 1);
        // The trailing comma keeps frame 1 from matching a frame 10.
        EXPECT_NE(out.lines[i].find("\"frame\":" + std::to_string(i) + ","), std::string::npos);
        EXPECT_NE(out.lines[i].find("\"buildId\":\"" + mBuildId + "\""), std::string::npos);
        EXPECT_NE(out.lines[i].find("\"status\":\"symbolized\""), std::string::npos);
        // The closing brace is left out, so further fields may follow the line number.
        std::string object = "{\"function\":\"";
        object.append(function).append("\",\"file\":\"").append(OSAL_TEST_SYMBOLIZE_SOURCE);
        object.append("\",\"line\":").append(line);
        EXPECT_NE(out.lines[i].find(object), std::string::npos);
    }
}

// SetUp has already made a valid log, so status 2 comes from the arguments: no debug source, a
// missing file, a missing folder, an unknown option.
TEST_F(SymbolizeTest, RefusesUsageWithoutDebugSourcesOrWithAMissingFile)
{
    EXPECT_EQ(Symbolize("").status, 2);
    EXPECT_EQ(Symbolize(Quote(mDir + "/no-such-file")).status, 2);
    EXPECT_EQ(Symbolize("--debug-dir " + Quote(mDir + "/no-such-folder")).status, 2);
    EXPECT_EQ(Symbolize("--bogus").status, 2);
}

}  // namespace
