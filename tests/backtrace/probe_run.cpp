// SPDX-License-Identifier: Apache-2.0
#include "probe_run.h"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/command.h"

// Builds a throwaway folder of library copies and runs the probe program against it in a child
// process. The constructor reads each library into memory, trims the run path of the one that
// needs it, writes the copy and records its path for the destructor to unlink. RunProbe then puts
// that folder in LD_LIBRARY_PATH, sends the child's output to two files there, waits for it and
// reads them back. Check Valid() before RunProbe, because a failed setup is reported only through
// that flag.
extern char **environ;

namespace osaltest {
namespace {

// Drops `folder` and empty entries (the current folder) from the run path of
// the ELF image `image`, in place: a library of the build tree also names
// the build's own library folder. False unless the image has a run path that
// keeps "$ORIGIN".
bool RunPathWithout(std::string &image, const std::string &folder)
{
    // The length test comes first, so the header can be copied out without reading past the end of
    // a short or empty image.
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64) {
        return false;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof(eh));
    // Fetches section header i, and succeeds only if both the header and the bytes it describes
    // end within the image. Headers are copied out with memcpy because their offsets in the string
    // need not be aligned.
    auto sectionAt = [&image, &eh](size_t i, Elf64_Shdr &sh) {
        size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (at + sizeof(Elf64_Shdr) > image.size()) {
            return false;
        }
        std::memcpy(&sh, image.data() + at, sizeof(sh));
        return sh.sh_offset + sh.sh_size <= image.size();
    };
    bool keepsOrigin = false;
    for (size_t i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr dynamic;
        Elf64_Shdr strings;
        // The sh_link of a dynamic section is the index of the string table that its entries point
        // into.
        if (!sectionAt(i, dynamic) || dynamic.sh_type != SHT_DYNAMIC ||
            !sectionAt(dynamic.sh_link, strings)) {
            continue;
        }
        for (size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, image.data() + dynamic.sh_offset + at, sizeof(entry));
            if ((entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) ||
                entry.d_un.d_val >= strings.sh_size) {
                continue;
            }
            char *path = image.data() + strings.sh_offset + entry.d_un.d_val;
            const size_t length = strnlen(path, strings.sh_size - entry.d_un.d_val);
            // With folder "/b/lib", the 20 characters "$ORIGIN:/b/lib::/opt" become the 12 of
            // "$ORIGIN:/opt" and the other 8 bytes stay zero. No offset in the image moves, so no
            // header needs an update.
            std::string kept;
            std::istringstream entries(std::string(path, length));
            for (std::string e; std::getline(entries, e, ':');) {
                if (!e.empty() && e != folder) {
                    kept += (kept.empty() ? "" : ":") + e;
                    keepsOrigin = keepsOrigin || e == "$ORIGIN";
                }
            }
            std::memset(path, 0, length);
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result): zeroed above, and never longer
            std::memcpy(path, kept.data(), kept.size());  // never longer than before
        }
    }
    return keepsOrigin;
}

// A file that cannot be opened gives an empty string, just as an empty file does; the constructor
// counts both as failure.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

}  // namespace

LibraryFolder::LibraryFolder(const char *unwinder)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/osal-backtrace-XXXXXX";
    // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards. On failure
    // mPath stays empty and mValid false, and the destructor has nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    mPath = pattern;
    struct Copy {
        const char *from;
        const char *name;
        bool cutRunPath;  // nothing of the build tree left in its run path
    };
    const Copy copies[] = {
        {OSAL_TEST_LIBOSAL, OSAL_TEST_LIBOSAL_SONAME, true},
        {OSAL_TEST_LIBPLATFORM_LOG, OSAL_TEST_LIBPLATFORM_LOG_SONAME, false},
        {unwinder, "libunwind.z.so", false},
    };
    // Cutting at the last slash turns "/b/lib/libosal.so" into "/b/lib". Run path entries are
    // compared with it as plain text.
    std::string buildFolder(OSAL_TEST_LIBOSAL);
    buildFolder.erase(buildFolder.rfind('/'));
    mValid = true;
    for (const Copy &copy : copies) {
        if (copy.from == nullptr) {
            continue;
        }
        std::string image = ReadFile(copy.from);
        std::string to = mPath + "/" + copy.name;
        // Recorded before the write, so that a partly written copy is removed too.
        mFiles.push_back(to);
        // The run path is edited in memory before the image is written, and a library that fails
        // the edit is not written. The old mValid stands last, so one failure sticks while later
        // copies are still made.
        mValid = !image.empty() && (!copy.cutRunPath || RunPathWithout(image, buildFolder)) &&
                 WriteFile(to, image) && mValid;
    }
    mFiles.push_back(mPath + "/out.txt");
    mFiles.push_back(mPath + "/err.txt");
}

LibraryFolder::~LibraryFolder()
{
    // rmdir removes only an empty folder, so whatever is created in it must be listed in mFiles.
    for (const std::string &file : mFiles) {
        (void)unlink(file.c_str());  // some were never made
    }
    if (!mPath.empty()) {
        (void)rmdir(mPath.c_str());
    }
}

LibraryFolder::Result LibraryFolder::RunProbe(const std::vector<std::string> &commands) const
{
    Result result;
    // Started through the emulator where the tests run under one.
    std::vector<std::string> args = osaltest::EmulatorWords();
    args.push_back(OSAL_TEST_PROBE);
    args.push_back(mPath);
    args.insert(args.end(), commands.begin(), commands.end());
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + mPath};
    for (char **e = environ; *e != nullptr; e++) {
        // The 16 characters include the "=", so only this exact variable is dropped. Leaving the
        // inherited one in would give the child two values for the same name.
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) {
            env.emplace_back(*e);
        }
    }
    // argv and envp point into the strings of `args` and `env`, so neither vector may change from
    // here until the spawn.
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &var : env) {
        envp.push_back(var.data());
    }
    envp.push_back(nullptr);

    // With the output in files, nothing has to drain a pipe while the probe runs, and waiting
    // first cannot block on a full one.
    const std::string outPath = mPath + "/out.txt";
    const std::string errPath = mPath + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn does not search PATH and returns the error number itself instead of setting
    // errno.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.errors = std::string("posix_spawn: ") + std::strerror(rc);
        return result;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means trying again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.errors = std::string("waitpid: ") + std::strerror(errno);
            return result;
        }
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    std::istringstream out(ReadFile(outPath));
    for (std::string line; std::getline(out, line);) {
        result.events.push_back(line);
    }
    result.errors = ReadFile(errPath);
    return result;
}

}  // namespace osaltest
