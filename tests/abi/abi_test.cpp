// SPDX-License-Identifier: Apache-2.0
// libosal.so's dynamic symbol table against the public API: every function
// and class member that the public headers declare for callers is exported,
// with the vtables, typeinfo and typeinfo names that callers' classes derived
// from the public ones need, and nothing else: no private member function and
// no class that only the library uses.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "osal/thread.h"

// The Itanium C++ ABI's demangler, in libstdc++ and libc++abi alike.
extern "C" char *__cxa_demangle(const char *mangled, char *buffer, size_t *length, int *status);

namespace {

struct ApiSymbol {
    const char *module;            // the module that defines it
    const char *name;              // demangled, std::string spelled as such
    const char *node = "OSAL_0";  // the version node of the release that added it
};

const ApiSymbol kPublicApi[] = {
    {"thread", "osal::GetTid()"},
    {"thread", "osal::GetThreadId()"},
    {"thread", "osal::SetThreadName(std::string const&)"},
    {"thread", "osal::SetThreadPriority(long, int)"},
    {"thread", "osal::Thread::Thread()"},
    {"thread", "osal::Thread::~Thread()"},
    {"thread", "osal::Thread::Start(std::string const&, osal::Thread::Priority)"},
    {"thread", "osal::Thread::Stop()"},
    {"thread", "osal::Thread::GetId()"},
    {"thread", "vtable for osal::Thread"},
    {"thread", "typeinfo for osal::Thread"},
    {"thread", "typeinfo name for osal::Thread"},

    {"msg_queue", "osal::IMsgHandler::~IMsgHandler()"},
    {"msg_queue", "vtable for osal::IMsgHandler"},
    {"msg_queue", "typeinfo for osal::IMsgHandler"},
    {"msg_queue", "typeinfo name for osal::IMsgHandler"},
    {"msg_queue", "osal::MsgHandlerBase::MsgHandlerBase()"},
    {"msg_queue", "osal::MsgHandlerBase::~MsgHandlerBase()"},
    {"msg_queue", "osal::MsgHandlerBase::Wait()"},
    {"msg_queue", "osal::MsgHandlerBase::NotifyFinished()"},
    {"msg_queue", "vtable for osal::MsgHandlerBase"},
    {"msg_queue", "typeinfo for osal::MsgHandlerBase"},
    {"msg_queue", "typeinfo name for osal::MsgHandlerBase"},
    {"msg_queue", "osal::MsgQueue::MsgQueue()"},
    {"msg_queue", "osal::MsgQueue::~MsgQueue()"},
    {"msg_queue", "osal::MsgQueue::Start(std::string const&, osal::Thread::Priority)"},
    {"msg_queue", "osal::MsgQueue::Stop()"},
    {"msg_queue", "osal::MsgQueue::QueueMsg(osal::IMsgHandler*, unsigned long)"},
    {"msg_queue", "osal::MsgQueue::RemoveMsg(osal::IMsgHandler*)"},
    {"msg_queue", "osal::MsgQueue::GetThreadId()"},
    {"msg_queue", "osal::MsgQueue::GetStats(osal::MsgQueueStats&) const", "OSAL_0.2"},
    {"msg_queue", "osal::MsgQueue::ResetStats()", "OSAL_0.2"},
    {"msg_queue", "osal::MsgQueue::SetSlowThresholds(unsigned long, unsigned long)", "OSAL_0.2"},
    {"msg_queue", "osal::MsgQueue::WatchStuckHandlers(unsigned long, osal::Thread::Priority)", "OSAL_0.2"},
    {"msg_queue", "osal::MsgQueue::SetTraceFd(int)", "OSAL_0.2"},
    {"msg_queue", "vtable for osal::MsgQueue"},
    {"msg_queue", "typeinfo for osal::MsgQueue"},
    {"msg_queue", "typeinfo name for osal::MsgQueue"},

    {"clock", "osal::GetTimeByClockType(int)"},
    {"clock", "osal::GetTimeUs()"},
    {"clock", "osal::GetTimeUsBoot()"},
    {"clock", "osal::GetTimeUsBootWithSuspend()"},

    {"str_parms", "StrParmsCreate"},
    {"str_parms", "StrParmsCreateStr"},
    {"str_parms", "StrParmsToStr"},
    {"str_parms", "StrParmsDump"},
    {"str_parms", "StrParmsDestroy"},
    {"str_parms", "StrParmsAddStr"},
    {"str_parms", "StrParmsAddInt"},
    {"str_parms", "StrParmsAddFloat"},
    {"str_parms", "StrParmsGetStr"},
    {"str_parms", "StrParmsGetInt"},
    {"str_parms", "StrParmsGetFloat"},
    {"str_parms", "StrParmsDel"},
    {"str_parms", "StrParmsHasKey"},

    {"uevent", "UeventInit"},
    {"uevent", "UeventGetFd"},
    {"uevent", "UeventNextEvent"},
    {"uevent", "UeventAddNativeHandler"},
    {"uevent", "UeventRemoveNativeHandler"},
    {"uevent", "UeventGetOverflowCount", "OSAL_0.2"},

    {"memfd", "osal::MemfdCreateRegion(std::string, unsigned long)"},
    {"memfd", "osal::MemfdSetProtRegion(int, int)"},
    {"memfd", "osal::MemfdIsValid(int)"},
    {"memfd", "osal::MemfdGetRegionSize(int)"},

    {"backtrace", "DumpBacktrace"},
    {"backtrace", "GetBacktraceStr"},
    {"backtrace", "BacktracePrepare", "OSAL_0.2"},
    {"backtrace", "BacktraceGetFrames", "OSAL_0.2"},
    {"backtrace", "BacktraceDumpFrames", "OSAL_0.2"},
    {"backtrace", "BacktraceInstallCrashHandler", "OSAL_0.2"},
};

// The standard library's spellings of std::string (libstdc++, libc++).
std::string Normalize(const std::string &name)
{
    static const std::regex kString(
        R"(std::(__cxx11::|__1::)?basic_string<char, std::(__1::)?char_traits<char>, std::(__1::)?allocator<char> ?>)");
    return std::regex_replace(name, kString, "std::string");
}

std::string Demangle(const std::string &symbol)
{
    int status = 0;
    char *plain = __cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) {
        return symbol;  // a C name
    }
    std::string result(plain);
    std::free(plain);
    return Normalize(result);
}

std::string LibraryPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&osal::GetTid), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    return info.dli_fname;
}

// The symbols `path` defines in its dynamic symbol table, demangled (what
// `nm -D --defined-only` lists), each with the name of its version node ("" for
// none). Empty with a failure when it cannot be read.
std::map<std::string, std::string> ExportedSymbols(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::map<std::string, std::string> symbols;
    Elf64_Ehdr eh{};
    if (bytes.size() < sizeof(eh) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return symbols;
    }
    std::memcpy(&eh, bytes.data(), sizeof(eh));
    auto header = [&](size_t index) {
        Elf64_Shdr sh{};
        std::memcpy(&sh, bytes.data() + eh.e_shoff + index * sizeof(Elf64_Shdr), sizeof(sh));
        return sh;
    };
    auto read = [&](auto &value, size_t offset) { std::memcpy(&value, bytes.data() + offset, sizeof(value)); };

    // The version definitions (.gnu.version_d) by index, and each symbol's
    // index (.gnu.version, one entry per dynamic symbol).
    std::map<unsigned, std::string> versionNames;
    Elf64_Shdr versym{};
    for (size_t i = 0; i < eh.e_shnum; i++) {
        const Elf64_Shdr sh = header(i);
        if (sh.sh_type == SHT_GNU_versym) {
            versym = sh;
        } else if (sh.sh_type == SHT_GNU_verdef) {
            const Elf64_Shdr names = header(sh.sh_link);
            size_t at = sh.sh_offset;
            for (size_t n = 0; n < sh.sh_info; n++) {
                Elf64_Verdef def{};
                Elf64_Verdaux aux{};
                read(def, at);
                read(aux, at + def.vd_aux);
                versionNames[def.vd_ndx] = bytes.data() + names.sh_offset + aux.vda_name;
                at += def.vd_next;
            }
        }
    }
    for (size_t i = 0; i < eh.e_shnum; i++) {
        const Elf64_Shdr table = header(i);
        if (table.sh_type != SHT_DYNSYM) {
            continue;
        }
        const Elf64_Shdr strings = header(table.sh_link);
        for (size_t n = 1; (n + 1) * sizeof(Elf64_Sym) <= table.sh_size; n++) {  // entry 0 is the null symbol
            Elf64_Sym sym{};
            read(sym, table.sh_offset + n * sizeof(Elf64_Sym));
            const unsigned char bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
                ELF64_ST_VISIBILITY(sym.st_other) == STV_HIDDEN ||
                ELF64_ST_VISIBILITY(sym.st_other) == STV_INTERNAL) {
                continue;
            }
            std::string version;
            if (versym.sh_size != 0) {
                Elf64_Half index = 0;
                read(index, versym.sh_offset + n * sizeof(Elf64_Half));
                const auto found = versionNames.find(index & 0x7fffU);  // the top bit: not the default version
                version = found == versionNames.end() ? "" : found->second;
            }
            const std::string name = bytes.data() + strings.sh_offset + sym.st_name;
            // GNU ld defines each version node as an absolute symbol of its own name.
            if (sym.st_shndx == SHN_ABS && name == version) {
                continue;
            }
            symbols[Demangle(name)] = version;
        }
    }
    EXPECT_FALSE(symbols.empty()) << path << " has no dynamic symbols";
    return symbols;
}

class AbiTest : public testing::Test {
protected:
    void SetUp() override
    {
        mPath = LibraryPath();
        ASSERT_FALSE(mPath.empty()) << "libosal.so not found through dladdr";
        mVersions = ExportedSymbols(mPath);
        for (const auto &symbol : mVersions) {
            mExported.insert(symbol.first);
        }
    }

    std::string mPath;
    std::set<std::string> mExported;
    std::map<std::string, std::string> mVersions;  // exported name -> its version node
};

TEST_F(AbiTest, NothingIsExportedButThePublicApi)
{
    std::set<std::string> api;
    for (const ApiSymbol &s : kPublicApi) {
        api.insert(s.name);
    }
    std::string leaked;
    for (const std::string &name : mExported) {
        if (api.count(name) == 0) {
            leaked += "\n  " + name;
        }
    }
    EXPECT_TRUE(leaked.empty()) << mPath << " exports what is not public API:" << leaked;
}

TEST_F(AbiTest, EveryPublicFunctionAndClassMemberIsExported)
{
    std::string missing;
    for (const ApiSymbol &s : kPublicApi) {
        if (mExported.count(s.name) == 0) {
            missing += std::string("\n  ") + s.name + " (" + s.module + ")";
        }
    }
    EXPECT_TRUE(missing.empty()) << mPath << " lacks public API:" << missing;
}

// Callers bind to the node of the release that added a name (OSAL_0 for the
// names of soname libosal.so.0's first release, later nodes inheriting it): a
// name without one would be taken from whichever library defines it first,
// and one in a later node than its release's would not resolve for callers
// built against that release.
TEST_F(AbiTest, EveryExportedSymbolCarriesTheVersionNodeOfItsRelease)
{
    std::map<std::string, std::string> want;
    for (const ApiSymbol &s : kPublicApi) {
        want[s.name] = s.node;
    }
    std::string wrong;
    for (const auto &symbol : mVersions) {
        const auto found = want.find(symbol.first);
        const std::string node = found == want.end() ? "OSAL_0" : found->second;
        if (symbol.second != node) {
            wrong += "\n  " + symbol.first + " (" + (symbol.second.empty() ? "no version" : symbol.second) +
                     ", not " + node + ")";
        }
    }
    EXPECT_TRUE(wrong.empty()) << mPath << " exports names outside their version node:" << wrong;
}

}  // namespace
