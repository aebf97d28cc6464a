// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_COMMAND_H
#define OSAL_TESTS_COMMAND_H

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace osaltest {

// A cross build's tests run under a user-mode emulator, named in
// OSAL_TEST_EMULATOR (its words separated by spaces); the programs they start
// run under it too. Its words; none for a native build.
inline std::vector<std::string> EmulatorWords()
{
    const char *emulator = std::getenv("OSAL_TEST_EMULATOR");
    std::istringstream in(emulator != nullptr ? emulator : "");
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The command line on which a test runs one of the build's programs: under
// the emulator, where there is one.
class CommandLine {
public:
    CommandLine(const std::string &program, const std::vector<std::string> &args) : mWords(EmulatorWords())
    {
        mWords.push_back(program);
        mWords.insert(mWords.end(), args.begin(), args.end());
        for (std::string &word : mWords) {
            mArgv.push_back(word.data());
        }
        mArgv.push_back(nullptr);
    }
    // mArgv points into mWords.
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    // What to execute: the emulator, or else the program.
    const char *Path() const { return mArgv[0]; }
    // The argument vector for execv or posix_spawn, ended by nullptr; valid
    // while this lives.
    char *const *Argv() const { return mArgv.data(); }

private:
    std::vector<std::string> mWords;
    std::vector<char *> mArgv;  // mWords' strings, then nullptr
};

}  // namespace osaltest

#endif  // OSAL_TESTS_COMMAND_H
