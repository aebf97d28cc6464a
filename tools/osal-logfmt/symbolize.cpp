// SPDX-License-Identifier: Apache-2.0
// osal-logfmt symbolize: the frame lines of a log, symbolised from the
// build's debug files through elfutils' libdw (libdwfl for the module,
// libdw for the line table and the inlined-call scopes).
#include "symbolize.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "json_text.h"

namespace osal::logfmt {

// Turns the frame lines of a log into function, file and line, with the calls inlined around each
// pc. RunSymbolize parses the arguments, has BuildIndex map build IDs to files, then reads the log
// line by line: ParseFrameLine picks out the frames, DebugIndex::Find gives the DebugFile of a
// frame's build ID and Lookup the chain of Places, which ChainText or ChainJson prints. The index
// has to be filled before the first lookup, since Find remembers its answer for an ID, a failed
// search included. Results go to standard output, errors and the closing counts to standard error.
const char kSymbolizeSynopsis[] = "symbolize [--json] [--input LOG] [--debug-dir DIR]... [LIB...]";

// Both texts are visible to other units only because symbolize.h, included above, declares them
// extern; a const at namespace scope would otherwise be local to this one.
const char kSymbolizeHelp[] =
    "Reads a log (LOG, or standard input) and writes every line back; a frame\n"
    "line, \"#NN pc <relative pc>  <module> (BuildId: <hex>)\", as libosal.so's\n"
    "BacktraceDumpFrames and crash handler log them, gets\n"
    "\"  # FUNCTION at FILE:LINE\" appended, with \"; inlined into FUNCTION at\n"
    "FILE:LINE\" for each call the compiler inlined it into. The debug files are\n"
    "found by the module's build ID among: each LIB (an unstripped library or\n"
    "program, a split debug file, or a stripped file with its debug file beside\n"
    "it); the files in each DIR; and DIR/.build-id/xx/rest.debug. The pc of a\n"
    "return address is looked up one byte back (the call), except the first\n"
    "frame after a \"Fatal signal\" line, the faulting instruction itself.\n"
    "Frames of a build ID that none of them has, frames without build ID and\n"
    "pcs without line information stay as they are and are counted on\n"
    "standard error at the end (exit status 1).\n"
    "\n"
    "  -j, --json           one JSON object per frame line instead of the log\n"
    "  -i, --input LOG      the log to read (default: standard input)\n"
    "  -D, --debug-dir DIR  a folder of unstripped files or of .build-id/; repeatable\n";

namespace {

using osal::tools::JsonString;

// kExitSome means the log was read to its end but some frames stayed plain; kExitTrouble also
// covers a failed write of the output.
constexpr int kExitOk = 0;
constexpr int kExitSome = 1;
constexpr int kExitTrouble = 2;

void Error(const std::string &message)
{
    std::fprintf(stderr, "osal-logfmt symbolize: %s\n", message.c_str());
}

// Two lowercase digits a byte, high half first, so the byte 0x0a gives "0a". The lowercase
// matters: the result is compared as text with the IDs that ParseFrameLine reads, and its pattern
// takes only 0-9 and a-f.
std::string Hex(const unsigned char *bytes, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

// The GNU build ID of the ELF file `path` in hexadecimal; "" when it is not
// an ELF file or has none.
std::string BuildIdOfFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string id;
    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    // libelf also opens archives and files of unknown kind; only a plain ELF file is asked for a
    // build ID.
    if (elf != nullptr && elf_kind(elf) == ELF_K_ELF) {
        const void *bytes = nullptr;
        // The size is 0 without a build ID and negative on an error. `bytes` points into data that
        // `elf` owns, so it is turned into text before elf_end.
        const ssize_t size = dwelf_elf_gnu_build_id(elf, &bytes);
        if (size > 0) {
            id = Hex(static_cast<const unsigned char *>(bytes), static_cast<size_t>(size));
        }
    }
    if (elf != nullptr) {
        (void)elf_end(elf);
    }
    (void)close(fd);
    return id;
}

// stat follows symbolic links, so a link to a regular file counts as one; a path that cannot be
// examined does not.
bool IsRegularFile(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One place in an inline chain: the function and where it is.
struct Place {
    std::string function;
    std::string file;
    // 0 when the line is not known, as `file` is then empty when the file is not.
    int line = 0;
    bool inlined = false;  // this function's code was inlined into the next place's
};

// The readable form of a C++ symbol, "_ZN1a1bEv" becoming "a::b()". A name that does not demangle,
// such as a C function's, comes back unchanged. __cxa_demangle allocates its result with malloc,
// hence the copy and the free.
std::string Demangled(const char *name)
{
    int status = 0;
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) {
        return name;
    }
    std::string result(plain);
    std::free(plain);
    return result;
}

std::string NameOf(Dwarf_Die *die)
{
    Dwarf_Attribute attr;
    const char *linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attr));
    if (linkage == nullptr) {
        linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr));
    }
    if (linkage != nullptr) {
        return Demangled(linkage);
    }
    const char *name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attr));
    return name != nullptr ? name : "??";
}

// The debug information of one file, opened on first use.
class DebugFile {
public:
    explicit DebugFile(const std::string &path) : mPath(path)
    {
        // Both are static because the session keeps pointers to them and uses them after the
        // constructor has returned. The null path selects libdwfl's default search for separate
        // debug files.
        static char *debuginfoPath = nullptr;
        static const Dwfl_Callbacks kCallbacks = {
            dwfl_build_id_find_elf, dwfl_standard_find_debuginfo, dwfl_offline_section_address,
            &debuginfoPath};
        mDwfl = dwfl_begin(&kCallbacks);
        if (mDwfl == nullptr) {
            return;
        }
        // libdwfl takes modules only between report_begin and report_end. With -1 as descriptor it
        // opens `path` itself. On failure mModule stays null, which Valid() reports and Lookup
        // answers with an empty chain.
        dwfl_report_begin(mDwfl);
        mModule = dwfl_report_offline(mDwfl, path.c_str(), path.c_str(), -1);
        (void)dwfl_report_end(mDwfl, nullptr, nullptr);
        if (mModule != nullptr) {
            (void)dwfl_module_getelf(mModule, &mBias);
        }
    }
    ~DebugFile()
    {
        // dwfl_end also frees the module, so mModule needs no release of its own.
        if (mDwfl != nullptr) {
            dwfl_end(mDwfl);
        }
    }
    // Not copyable: two objects holding the same session would both end it.
    DebugFile(const DebugFile &) = delete;
    DebugFile &operator=(const DebugFile &) = delete;

    bool Valid() const { return mModule != nullptr; }

    // The inline chain at `relPc` (an address of the file), innermost first;
    // empty when nothing is known of it.
    std::vector<Place> Lookup(uint64_t relPc) const
    {
        std::vector<Place> chain;
        if (mModule == nullptr) {
            return chain;
        }
        // libdwfl places the module at an address of its own choice; mBias is the distance from
        // the file's addresses to those. The dwfl_ calls below take `addr`, while the libdw calls
        // on a unit take `addr - cuBias`, the address as the DWARF data has it.
        const Dwarf_Addr addr = relPc + mBias;
        Place innermost;
        Dwfl_Line *line = dwfl_module_getsrc(mModule, addr);
        if (line != nullptr) {
            const char *file = dwfl_lineinfo(line, nullptr, &innermost.line, nullptr, nullptr, nullptr);
            innermost.file = file != nullptr ? file : "";
        }
        Dwarf_Addr cuBias = 0;
        Dwarf_Die *cu = dwfl_module_addrdie(mModule, addr, &cuBias);
        if (cu == nullptr) {
            // No address table that finds it (clang's DWARF 5 has no
            // .debug_aranges): ask each unit for its ranges.
            Dwarf_Die *unit = nullptr;
            Dwarf_Addr unitBias = 0;
            // A null `unit` starts the walk and null ends it. dwarf_haspc gives 1 for a hit, 0 for
            // a miss and -1 on an error, so a unit with unreadable ranges is passed over like one
            // that does not match.
            while ((unit = dwfl_module_nextcu(mModule, unit, &unitBias)) != nullptr) {
                if (dwarf_haspc(unit, addr - unitBias) > 0) {
                    cu = unit;
                    cuBias = unitBias;
                    break;
                }
            }
            Dwarf_Line *unitLine = cu != nullptr ? dwarf_getsrc_die(cu, addr - cuBias) : nullptr;
            // The unit's own line table fills in only where dwfl_module_getsrc found nothing; both
            // look up the same address, so a line already found is kept.
            if (line == nullptr && unitLine != nullptr) {
                const char *file = dwarf_linesrc(unitLine, nullptr, nullptr);
                innermost.file = file != nullptr ? file : "";
                (void)dwarf_lineno(unitLine, &innermost.line);
            }
        }
        Dwarf_Die *scopes = nullptr;
        // The scopes come innermost first, in an array that the caller frees. The count is 0 when
        // nothing holds the address and -1 on an error; the loop below then does nothing in either
        // case.
        const int count = cu != nullptr ? dwarf_getscopes(cu, addr - cuBias, &scopes) : 0;
        Dwarf_Files *files = nullptr;
        size_t fileCount = 0;
        // The unit's file table is needed to turn DW_AT_call_file, an index into it, into a path.
        // Without it the callers keep an empty file but still get their line.
        if (cu != nullptr && dwarf_getsrcfiles(cu, &files, &fileCount) != 0) {
            files = nullptr;
        }
        // The innermost function at addr; when it is an inlined instance, the
        // chain of the DIEs that hold it (up to the function it was inlined
        // into, innermost first) gives the callers inlined around it.
        Dwarf_Die *nest = nullptr;
        int nestCount = 0;
        for (int i = 0; i < count; i++) {
            const int tag = dwarf_tag(&scopes[i]);
            if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) {
                // The scopes may begin with lexical blocks, which are skipped. A second query is
                // needed because, past an inlined function, dwarf_getscopes goes on with the
                // scopes around that function's definition, not with the code it was inlined into.
                nestCount = dwarf_getscopes_die(&scopes[i], &nest);
                break;
            }
        }
        Place here = innermost;
        // Each round pairs a function with the place found in the round before, since an inlined
        // DIE tells where its caller called it. With g inlined into f at a.cpp:20 and the pc at
        // b.h:5, the first round stores g at b.h:5 and takes a.cpp:20 from g's DIE; the second
        // stores f at a.cpp:20 and stops.
        for (int i = 0; i < nestCount; i++) {
            const int tag = dwarf_tag(&nest[i]);
            if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) {
                continue;
            }
            here.function = NameOf(&nest[i]);
            here.inlined = tag == DW_TAG_inlined_subroutine;
            chain.push_back(here);
            // A real function ends the chain: the DIEs around it are namespaces, classes or the
            // unit, not callers.
            if (!here.inlined) {
                break;
            }
            // The place of the inlined call, in the function it was inlined into.
            Place caller;
            Dwarf_Attribute attr;
            Dwarf_Word value = 0;
            // An index outside the file table leaves the caller's file empty instead of reading
            // past the table.
            if (dwarf_formudata(dwarf_attr(&nest[i], DW_AT_call_file, &attr), &value) == 0 &&
                files != nullptr && value < fileCount) {
                const char *file = dwarf_filesrc(files, value, nullptr, nullptr);
                caller.file = file != nullptr ? file : "";
            }
            if (dwarf_formudata(dwarf_attr(&nest[i], DW_AT_call_line, &attr), &value) == 0) {
                caller.line = static_cast<int>(value);
            }
            here = caller;
        }
        // Both arrays come from malloc inside libdw; where a query was not made or found nothing,
        // the pointer is still null and free ignores it.
        std::free(nest);
        std::free(scopes);
        if (chain.empty()) {
            // No DWARF for it: the symbol table may still name it.
            const char *name = dwfl_module_addrname(mModule, addr);
            if (name != nullptr) {
                innermost.function = Demangled(name);
                chain.push_back(innermost);
            } else if (innermost.line > 0) {
                innermost.function = "??";
                chain.push_back(innermost);
            }
        }
        return chain;
    }

private:
    std::string mPath;
    Dwfl *mDwfl = nullptr;
    Dwfl_Module *mModule = nullptr;
    Dwarf_Addr mBias = 0;
};

struct Options {
    bool json = false;
    std::string input;
    std::vector<std::string> debugDirs;
    std::vector<std::string> libs;
};

// Where the debug information of each build ID is.
class DebugIndex {
public:
    // `given` marks a file named on the command line. Such a file without a build ID is an error;
    // one met while listing a folder is passed over and counts as success. emplace keeps an
    // existing entry, so the order of the calls decides which file serves an ID.
    bool Add(const std::string &path, bool given)
    {
        const std::string id = BuildIdOfFile(path);
        if (id.empty()) {
            if (given) {
                Error(path + ": no ELF file with a GNU build ID");
            }
            return !given;
        }
        mPaths.emplace(id, path);  // the first source of an ID serves
        return true;
    }

    void AddDir(const std::string &dir) { mDirs.push_back(dir); }

    // The debug file of build ID `id`, or null.
    const DebugFile *Find(const std::string &id)
    {
        // An entry may hold null, the record of an earlier failure. The folders are then not
        // searched again and the error is not repeated for each frame of that module.
        auto open = mOpen.find(id);
        if (open != mOpen.end()) {
            return open->second.get();
        }
        std::string path;
        auto known = mPaths.find(id);
        if (known != mPaths.end()) {
            // Files indexed by Add come before the .build-id folders, which are looked into only
            // for an ID that Add did not see. Splitting off two digits needs an ID longer than
            // that.
            path = known->second;
        } else if (id.size() > 2) {
            for (const std::string &dir : mDirs) {
                const std::string candidate = dir + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
                // The ID "ab12cd" leads to DIR/.build-id/ab/12cd.debug. The file's own build ID
                // must agree too, so a wrongly placed file is not used and the next folder gets
                // its turn.
                if (IsRegularFile(candidate) && BuildIdOfFile(candidate) == id) {
                    path = candidate;
                    break;
                }
            }
        }
        std::unique_ptr<DebugFile> file;
        if (!path.empty()) {
            file = std::make_unique<DebugFile>(path);
            if (!file->Valid()) {
                Error(path + ": cannot read its debug information: " + dwfl_errmsg(-1));
                file.reset();
            }
        }
        // Null is stored as well. The index owns the DebugFile, so the returned pointer holds as
        // long as the index does, and later insertions into the map do not move it.
        return mOpen.emplace(id, std::move(file)).first->second.get();
    }

private:
    std::map<std::string, std::string> mPaths;
    std::vector<std::string> mDirs;
    std::map<std::string, std::unique_ptr<DebugFile>> mOpen;
};

// False tells the caller to stop with `*status`, set after the message was printed; on success
// `*status` is left alone. Options and LIBs may be mixed in any order until "--".
bool ParseArgs(const std::vector<std::string> &args, Options *options, int *status)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // Takes the next argument as the option's value and moves `i` onto it, so that the loop
        // goes on behind it: for "-D out" at 0 and 1, `i` becomes 1 and the next round reads
        // argument 2. The value is not examined, even when it begins with '-'.
        auto value = [&](const char *name, std::string *out) {
            if (i + 1 >= args.size()) {
                Error(std::string(name) + " needs a value");
                *status = kExitTrouble;
                return false;
            }
            *out = args[++i];
            return true;
        };
        if (a == "-j" || a == "--json") {
            options->json = true;
        } else if (a == "-i" || a == "--input") {
            if (!value("--input", &options->input)) {
                return false;
            }
        } else if (a.rfind("--input=", 0) == 0) {
            options->input = a.substr(8);
        } else if (a == "-D" || a == "--debug-dir") {
            std::string dir;
            if (!value("--debug-dir", &dir)) {
                return false;
            }
            options->debugDirs.push_back(dir);
        } else if (a.rfind("--debug-dir=", 0) == 0) {
            options->debugDirs.push_back(a.substr(12));
        } else if (a == "--") {
            // Everything behind "--" is a LIB, which lets a file name begin with '-'.
            options->libs.insert(options->libs.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            Error("unknown option '" + a + "'; see osal-logfmt symbolize --help");
            *status = kExitTrouble;
            return false;
        } else {
            options->libs.push_back(a);
        }
    }
    if (options->libs.empty() && options->debugDirs.empty()) {
        Error("nothing to symbolise with: give LIBs or --debug-dir DIR");
        *status = kExitTrouble;
        return false;
    }
    return true;
}

// Builds the index; false after reporting a file or folder that cannot be read.
bool BuildIndex(const Options &options, DebugIndex *index)
{
    // A failure does not end the loops, so one run reports every unusable LIB and folder before
    // the caller gives up.
    bool ok = true;
    for (const std::string &lib : options.libs) {
        if (!IsRegularFile(lib)) {
            Error(lib + ": cannot read: " + std::strerror(errno != 0 ? errno : ENOENT));
            ok = false;
            continue;
        }
        // Add stands first in the condition: the other way round, one failure would keep the later
        // LIBs from being examined at all.
        ok = index->Add(lib, true) && ok;
    }
    for (const std::string &dir : options.debugDirs) {
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            Error(dir + ": cannot open the folder: " + std::strerror(errno));
            ok = false;
            continue;
        }
        std::vector<std::string> names;
        while (const dirent *entry = readdir(d)) {
            names.emplace_back(entry->d_name);
        }
        (void)closedir(d);
        std::sort(names.begin(), names.end());  // the same first source on every run
        for (const std::string &name : names) {
            std::string path = dir;
            path.append("/").append(name);
            // A leading dot rules out ".", ".." and .build-id, which Find searches by name.
            // Folders inside `dir` are not entered.
            if (name[0] != '.' && IsRegularFile(path)) {
                (void)index->Add(path, false);  // other files of the folder are passed over
            }
        }
        index->AddDir(dir);
    }
    return ok;
}

struct FrameLine {
    int index = 0;
    uint64_t pc = 0;
    std::string module;
    std::string buildId;  // "" without one
};

// Reads "#02 pc 0000000000001a2f  libx.so (BuildId: 3f2a)" as index 2, pc 0x1a2f, module "libx.so"
// and build ID "3f2a". The pattern is searched for, not matched from the start, so a log prefix
// may stand before the '#'. The module part is lazy; a greedy one would swallow the build ID,
// which is optional. Sixteen hex digits are what 64 bits hold. `*frame` changes only on a match.
bool ParseFrameLine(const std::string &line, FrameLine *frame)
{
    static const std::regex kFrame(R"(#(\d+) pc ([0-9a-f]{1,16})  (.*?)(?: \(BuildId: ([0-9a-f]+)\))?$)");
    std::smatch m;
    if (!std::regex_search(line, m, kFrame)) {
        return false;
    }
    // The base is given as 10 because frame numbers have leading zeros: "#08" is 8, and must not
    // be read as octal.
    frame->index = static_cast<int>(std::strtol(m[1].str().c_str(), nullptr, 10));
    frame->pc = std::strtoull(m[2].str().c_str(), nullptr, 16);
    frame->module = m[3].str();
    frame->buildId = m[4].matched ? m[4].str() : "";
    return true;
}

std::string ChainText(const std::vector<Place> &chain)
{
    std::string text;
    for (size_t i = 0; i < chain.size(); i++) {
        text += i == 0 ? "  # " : "; inlined into ";
        text += chain[i].function;
        // A place known only by its symbol has no file, so it prints the function alone.
        if (!chain[i].file.empty()) {
            text += " at " + chain[i].file + ":" + std::to_string(chain[i].line);
        }
    }
    return text;
}

// Unlike ChainText it keeps the fields of unknown places, as "" and 0, so each element has the
// same keys. An empty chain gives "[]".
std::string ChainJson(const std::vector<Place> &chain)
{
    std::string text = "[";
    for (size_t i = 0; i < chain.size(); i++) {
        text += i == 0 ? "" : ",";
        text += "{\"function\":" + JsonString(chain[i].function) +
                ",\"file\":" + JsonString(chain[i].file) + ",\"line\":" + std::to_string(chain[i].line) +
                ",\"inlined\":" + (chain[i].inlined ? "true" : "false") + "}";
    }
    return text + "]";
}

}  // namespace

// The order of the set-up matters: elf_version has to run before BuildIndex, because libelf
// refuses elf_begin until its version is set. A LIB or folder that fails ends the run before any
// of the log is read or written.
int RunSymbolize(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    int status = kExitOk;
    if (!ParseArgs(args, &options, &status)) {
        return status;
    }
    (void)elf_version(EV_CURRENT);
    DebugIndex index;
    if (!BuildIndex(options, &index)) {
        return kExitTrouble;
    }
    const bool fromStdin = options.input.empty() || options.input == "-";
    FILE *in = fromStdin ? stdin : std::fopen(options.input.c_str(), "rb");
    // fopen can succeed on a folder and fail only at the first read, so a named input must also be
    // a regular file. Standard input may be a pipe.
    if (in == nullptr || (!fromStdin && !IsRegularFile(options.input))) {
        Error((fromStdin ? std::string("standard input") : options.input) + ": cannot open: " +
              std::strerror(in == nullptr ? errno : EISDIR));
        if (in != nullptr && !fromStdin) {
            (void)std::fclose(in);
        }
        return kExitTrouble;
    }

    uint64_t frames = 0;
    uint64_t symbolised = 0;
    uint64_t noBuildId = 0;
    uint64_t noLine = 0;
    std::map<std::string, uint64_t> unknownIds;  // build ID -> frames
    bool afterFatal = false;
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t n = 0;
    uint64_t lineNumber = 0;
    bool writeFailed = false;
    while ((n = getline(&buffer, &capacity, in)) >= 0) {
        lineNumber++;
        std::string line(buffer, static_cast<size_t>(n));
        // The newline is taken off so that the appended text lands on the same line, and put back
        // later only if it was there: a last line without one stays without.
        const bool hadNewline = !line.empty() && line.back() == '\n';
        if (hadNewline) {
            line.pop_back();
        }
        FrameLine frame;
        const bool isFrame = ParseFrameLine(line, &frame);
        std::string appended;
        std::vector<Place> chain;
        const char *state = nullptr;
        if (isFrame) {
            frames++;
            // A return address points after its call: look up the call. The
            // first frame of a crash is the faulting instruction itself.
            const bool exact = afterFatal && frame.index == 0;
            // Any frame line uses up the mark, whatever its number, while other lines between the
            // "Fatal signal" line and the first frame leave it set.
            afterFatal = false;
            const DebugFile *debug = frame.buildId.empty() ? nullptr : index.Find(frame.buildId);
            if (frame.buildId.empty()) {
                noBuildId++;
                state = "no build ID";
            } else if (debug == nullptr) {
                unknownIds[frame.buildId]++;
                state = "unknown build ID";
            } else {
                // A return address 0x1a30 is looked up as 0x1a2f, inside the call; at 0x1a30 the
                // next source line, or even the next function, may begin. A pc of 0 is not
                // lowered, as it would wrap round to the highest address.
                chain = debug->Lookup(exact || frame.pc == 0 ? frame.pc : frame.pc - 1);
                if (chain.empty()) {
                    noLine++;
                    state = "no line information";
                } else {
                    symbolised++;
                    state = "symbolized";
                    appended = ChainText(chain);
                }
            }
        } else if (line.find("Fatal signal ") != std::string::npos) {
            afterFatal = true;
        }
        std::string out;
        // In JSON mode a line that is no frame leaves `out` empty, and writing nothing counts as
        // success below. `state` was set in each branch for a frame, so it is not null here.
        if (options.json) {
            if (isFrame) {
                char pc[32];
                (void)std::snprintf(pc, sizeof(pc), "0x%llx", static_cast<unsigned long long>(frame.pc));
                out = "{\"line\":" + std::to_string(lineNumber) + ",\"frame\":" + std::to_string(frame.index) +
                      ",\"pc\":\"" + pc + "\",\"module\":" + JsonString(frame.module) +
                      ",\"buildId\":" + JsonString(frame.buildId) + ",\"status\":\"" + state +
                      "\",\"frames\":" + ChainJson(chain) + "}\n";
            }
        } else {
            out = line + appended + (hadNewline ? "\n" : "");
        }
        // After the first failure nothing more is written, but the log is still read to its end.
        writeFailed = writeFailed || std::fwrite(out.data(), 1, out.size(), stdout) != out.size();
    }
    std::free(buffer);
    // getline returns -1 both at the end and on an error; ferror tells them apart and has to be
    // asked before the stream is closed.
    const bool readFailed = std::ferror(in) != 0;
    if (!fromStdin) {
        (void)std::fclose(in);
    }
    if (readFailed) {
        Error("cannot read " + (fromStdin ? std::string("standard input") : options.input));
        return kExitTrouble;
    }
    if (writeFailed) {
        Error("cannot write the output");
        return kExitTrouble;
    }
    uint64_t unknown = 0;
    for (const auto &id : unknownIds) {
        unknown += id.second;
    }
    std::fprintf(stderr,
                 "osal-logfmt symbolize: %llu frame lines, %llu symbolised; %llu of an unknown build ID, "
                 "%llu without build ID, %llu without line information\n",
                 static_cast<unsigned long long>(frames), static_cast<unsigned long long>(symbolised),
                 static_cast<unsigned long long>(unknown), static_cast<unsigned long long>(noBuildId),
                 static_cast<unsigned long long>(noLine));
    for (const auto &id : unknownIds) {
        std::fprintf(stderr, "osal-logfmt symbolize: build ID %s: no debug file (%llu frames)\n",
                     id.first.c_str(), static_cast<unsigned long long>(id.second));
    }
    // A log without frame lines gives 0 == 0, so it ends with success.
    return symbolised == frames ? kExitOk : kExitSome;
}

}  // namespace osal::logfmt
