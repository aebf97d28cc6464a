// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_BACKTRACE_PROBE_RUN_H
#define OSAL_TESTS_BACKTRACE_PROBE_RUN_H

#include <string>
#include <vector>

namespace osaltest {

// A temporary folder holding copies of libosal.so and libplatform_log.so,
// and, when given, `unwinder` copied in as libunwind.z.so. The copy of
// libosal.so keeps "$ORIGIN" in its run path but loses the build's library
// folder (and any empty entry, the current folder), so that it finds only
// what the test put in its own folder and nothing of the build tree.
// Removed with everything in it when destroyed.
class LibraryFolder {
public:
    explicit LibraryFolder(const char *unwinder = nullptr);
    ~LibraryFolder();
    LibraryFolder(const LibraryFolder &) = delete;
    LibraryFolder &operator=(const LibraryFolder &) = delete;

    bool Valid() const { return mValid; }
    const std::string &Path() const { return mPath; }

    struct Result {
        int status = -1;                  // the probe's exit status, -1 if it did not exit
        std::vector<std::string> events;  // its standard output, one event a line
        std::string errors;               // its standard error
    };

    // Runs the probe program on the copies with `commands`, with no other
    // library folder searched. Sanitizer options are passed on.
    Result RunProbe(const std::vector<std::string> &commands) const;

private:
    std::string mPath;
    std::vector<std::string> mFiles;
    bool mValid = false;
};

}  // namespace osaltest

#endif  // OSAL_TESTS_BACKTRACE_PROBE_RUN_H
