// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_TOOLS_LOGFMT_SUPPORT_H
#define OSAL_TESTS_TOOLS_LOGFMT_SUPPORT_H

// What the osal-logfmt tests share: the paths the build hands them, numbers as
// the tool writes them, running the tool, a scratch folder, and a writable
// image of libosal.so to corrupt.

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/command.h"

extern char **environ;

namespace osaltest {

// OSAL_LOGFMT and OSAL_LIBRARY: the tool and libosal.so, from the build.
inline std::string PathFromEnvironment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}
inline std::string ToolPath()
{
    return PathFromEnvironment("OSAL_LOGFMT");
}
inline std::string LibraryPath()
{
    return PathFromEnvironment("OSAL_LIBRARY");
}

// Numbers as the tool writes them: an offset in hexadecimal ("0x1f"), a build
// identifier in eight digits ("0x0000abcd").
inline std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}
inline std::string Identifier(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

inline std::vector<unsigned char> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string ReadText(const std::string &path)
{
    std::vector<unsigned char> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// A fresh folder under $TMPDIR (or /tmp), removed with its files and the
// files of its subfolders.
class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/osal-logfmt-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) {
            mPath = name.data();
        }
        EXPECT_FALSE(mPath.empty()) << "mkdtemp failed";
    }
    ~TempDir()
    {
        if (!mPath.empty()) {
            RemoveTree(mPath);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string File(const std::string &name) const { return mPath + "/" + name; }

    // A subfolder, made on first use.
    std::string Folder(const std::string &name) const
    {
        std::string path = File(name);
        (void)mkdir(path.c_str(), 0700);  // may exist already
        return path;
    }
    const std::string &Path() const { return mPath; }

private:
    // Removes `path`: a folder with everything in it, or a file (a link
    // itself, not what it names).
    static void RemoveTree(const std::string &path)
    {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (DIR *dir = opendir(path.c_str())) {
                while (dirent *entry = readdir(dir)) {
                    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                        RemoveTree(path + "/" + entry->d_name);
                    }
                }
                closedir(dir);
            }
            (void)rmdir(path.c_str());
        } else {
            (void)unlink(path.c_str());
        }
    }

    std::string mPath;
};

struct ToolResult {
    bool exited;  // false: ended by a signal
    int code;     // exit status, or the signal number
    std::string out;
    std::string err;
};

// An exit status that tells a sanitizer's report from every status of the tool.
constexpr int kSanitizerExitCode = 99;

// Runs `program` with `args` and the environment plus `extraEnv`
// ("NAME=value" each), standard input from `input` (default /dev/null), its
// output collected in files under `dir` (standard output into `output`
// instead when given, e.g. /dev/full). Sanitizers in it report with
// kSanitizerExitCode.
inline ToolResult RunProgram(const TempDir &dir, const std::string &program,
                             const std::vector<std::string> &args,
                             const std::vector<std::string> &extraEnv = {},
                             const std::string &input = "/dev/null", const std::string &output = "")
{
    ToolResult result{false, -1, "", ""};
    const std::string outPath = output.empty() ? dir.File("tool.out") : output;
    const std::string errPath = dir.File("tool.err");
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        env.emplace_back(*e);
    }
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        std::string old = PathFromEnvironment(name);
        for (std::string &entry : env) {
            if (entry.rfind(std::string(name) + "=", 0) == 0) {
                entry.clear();
            }
        }
        env.push_back(std::string(name) + "=" + old + (old.empty() ? "" : ":") +
                      "exitcode=" + std::to_string(kSanitizerExitCode));
    }
    for (const std::string &extra : extraEnv) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        for (std::string &entry : env) {
            if (entry.rfind(name, 0) == 0) {
                entry.clear();
            }
        }
        env.push_back(extra);
    }
    std::vector<char *> envp;
    for (std::string &entry : env) {
        if (!entry.empty()) {
            envp.push_back(entry.data());
        }
    }
    envp.push_back(nullptr);
    const CommandLine command(program, args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, command.Path(), &actions, nullptr, command.Argv(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot run " << program << ": " << std::strerror(spawned);
    if (spawned != 0) {
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    result.out = output.empty() ? ReadText(outPath) : "";
    result.err = ReadText(errPath);
    return result;
}

// Runs the tool with `args`, its output collected in files under `dir`.
inline ToolResult RunTool(const TempDir &dir, const std::vector<std::string> &args)
{
    return RunProgram(dir, ToolPath(), args);
}

// libosal.so's bytes with the places that the tests corrupt. ELF64 and the
// host's byte order: the library was built for this machine.
class LibraryImage {
public:
    explicit LibraryImage(const std::string &path) : mBytes(ReadBytes(path)) {}

    bool Valid() const
    {
        return mBytes.size() > sizeof(Elf64_Ehdr) && std::memcmp(mBytes.data(), ELFMAG, SELFMAG) == 0 &&
               mBytes[EI_CLASS] == ELFCLASS64 &&
               Header().e_shoff + uint64_t{Header().e_shnum} * sizeof(Elf64_Shdr) <= mBytes.size();
    }

    std::vector<unsigned char> &Bytes() { return mBytes; }

    const Elf64_Ehdr &Header() const { return *reinterpret_cast<const Elf64_Ehdr *>(mBytes.data()); }

    // File offset of section `index`'s header.
    size_t SectionHeaderOffset(size_t index) const
    {
        return Header().e_shoff + index * sizeof(Elf64_Shdr);
    }

    Elf64_Shdr *Section(size_t index)
    {
        return reinterpret_cast<Elf64_Shdr *>(mBytes.data() + SectionHeaderOffset(index));
    }

    size_t SectionCount() const { return Header().e_shnum; }

    // The index of the section named `name`, or 0.
    size_t Find(const std::string &name)
    {
        const Elf64_Shdr *names = Section(Header().e_shstrndx);
        for (size_t i = 1; i < SectionCount(); i++) {
            if (name == reinterpret_cast<const char *>(mBytes.data() + names->sh_offset +
                                                       Section(i)->sh_name)) {
                return i;
            }
        }
        return 0;
    }

    // The file offset of the name of section `index`.
    size_t NameOffset(size_t index)
    {
        return Section(Header().e_shstrndx)->sh_offset + Section(index)->sh_name;
    }

    // The file offset of byte `offset` of section `index`.
    size_t At(size_t index, size_t offset) { return Section(index)->sh_offset + offset; }

    // The GNU build ID note's type field and first descriptor byte, as file offsets.
    size_t BuildIdNoteType()
    {
        size_t note = Find(".note.gnu.build-id");
        return note == 0 ? 0 : At(note, offsetof(Elf64_Nhdr, n_type));
    }
    size_t BuildIdBytes()
    {
        size_t note = Find(".note.gnu.build-id");
        if (note == 0) {
            return 0;
        }
        const auto *nh = reinterpret_cast<const Elf64_Nhdr *>(mBytes.data() + At(note, 0));
        return At(note, sizeof(Elf64_Nhdr) + ((nh->n_namesz + 3u) & ~3u));
    }

private:
    std::vector<unsigned char> mBytes;
};

}  // namespace osaltest

#endif  // OSAL_TESTS_TOOLS_LOGFMT_SUPPORT_H
