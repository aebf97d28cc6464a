// SPDX-License-Identifier: Apache-2.0
#include "format_table.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "printf_check.h"

namespace osal::logfmt {
namespace {

// Far above any library; keeps a wrong argument (an image, a disk file) from
// being read whole.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 30;

// Owns one file descriptor, so each early return in ReadWholeFile closes it. A negative value, as
// a failed open gives, is held but not closed.
class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd()
    {
        if (mFd >= 0) {
            (void)close(mFd);  // read-only: nothing is lost
        }
    }
    // A copy would close the same descriptor number twice, and by then that number could belong to
    // another file.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

// Ends the libelf handle on each return path of LoadFormatTable. It may hold null, which is how a
// failed elf_memory shows up there.
class ElfHandle {
public:
    explicit ElfHandle(Elf *elf) : mElf(elf) {}
    ~ElfHandle()
    {
        if (mElf != nullptr) {
            (void)elf_end(mElf);
        }
    }
    ElfHandle(const ElfHandle &) = delete;
    ElfHandle &operator=(const ElfHandle &) = delete;
    Elf *Get() const { return mElf; }

private:
    Elf *mElf;
};

// `what`, followed by libelf's reason when it gave one.
std::string ElfError(const std::string &what)
{
    const char *reason = elf_errmsg(0);  // null: no libelf error pending
    return reason != nullptr ? what + ": " + reason : what;
}

// Fills `*bytes` with the file's contents, sized to what was really read. Each errno message is
// built before the return, so the close in ~Fd cannot change errno first.
bool ReadWholeFile(const std::string &path, std::vector<unsigned char> *bytes, std::string *error)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        *error = std::string("cannot stat: ") + std::strerror(errno);
        return false;
    }
    // Only for a regular file is st_size the length of the contents, and the size check and the
    // buffer below both rely on it.
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        *error = "too large for a library (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // read may deliver fewer bytes than asked for, so the loop goes on from `done` until the
    // buffer is full or the file ends.
    while (done < bytes->size()) {
        ssize_t n = read(fd.Get(), bytes->data() + done, bytes->size() - done);
        // A signal interrupted the call before any data arrived; the same read is simply tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            break;  // the file shrank meanwhile: take what is there
        }
        done += static_cast<size_t>(n);
    }
    // Cuts off the zero bytes left from the first resize when the file ended early, so that later
    // size checks see the real length.
    bytes->resize(done);
    return true;
}

// Looks for the GNU build ID among the notes of one SHT_NOTE section.
void FindBuildId(Elf_Data *data, FormatTable *table)
{
    size_t offset = 0;
    GElf_Nhdr note;
    size_t nameOffset = 0;
    size_t descOffset = 0;
    // gelf_getnote returns the offset of the next note and 0 when there is none or the data is
    // malformed, so both end the search without an error.
    while ((offset = gelf_getnote(data, offset, &note, &nameOffset, &descOffset)) != 0) {
        const auto *bytes = static_cast<const unsigned char *>(data->d_buf);
        // The name size of 4 counts the NUL of "GNU", which memcmp compares too. An empty
        // descriptor is passed over, which keeps buildId non-empty whenever hasBuildId is set.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(bytes + nameOffset, "GNU", 4) == 0 && note.n_descsz > 0) {
            table->buildId.assign(bytes + descOffset, bytes + descOffset + note.n_descsz);
            table->identifier = BuildIdentifier(table->buildId.data(), table->buildId.size());
            table->hasBuildId = true;
            return;
        }
    }
}

}  // namespace

uint32_t BuildIdentifier(const unsigned char *buildId, size_t size)
{
    uint32_t word = 0;
    // The first byte lands in the lowest bits whatever the host's byte order: 4d 8d ef 02 gives
    // 0x02ef8d4d. A short ID leaves the upper bytes zero, so 12 34 gives 0x3412.
    for (size_t i = 0; i < 4 && i < size; i++) {
        word |= static_cast<uint32_t>(buildId[i]) << (8 * i);
    }
    return word;
}

std::string HexBytes(const std::vector<unsigned char> &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: 0x4d becomes "4", then "d".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// Checks the file from the outside in: magic, header size, section header table, then each section
// in one pass. On failure `*table` may be partly filled, with at least `path` set.
bool LoadFormatTable(const std::string &path, FormatTable *table, std::string *error)
{
    *table = FormatTable{};
    table->path = path;
    std::vector<unsigned char> file;
    if (!ReadWholeFile(path, &file, error)) {
        return false;
    }
    if (file.size() < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        *error = "not an ELF file";
        return false;
    }
    // The class byte picks the header size to require; any value but ELFCLASS32 is held to the
    // larger 64-bit header.
    const size_t headerSize = file.size() > EI_CLASS && file[EI_CLASS] == ELFCLASS32
                                  ? sizeof(Elf32_Ehdr)
                                  : sizeof(Elf64_Ehdr);
    if (file.size() < headerSize) {
        *error = "truncated: " + std::to_string(file.size()) + " bytes, shorter than an ELF header";
        return false;
    }
    // libelf requires this call before it will open anything, so it must stay ahead of elf_memory.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        *error = ElfError("libelf refuses this ELF version");
        return false;
    }
    // libelf reads from `file`, which outlives `elf`.
    ElfHandle elf(elf_memory(reinterpret_cast<char *>(file.data()), file.size()));
    if (elf.Get() == nullptr) {
        *error = ElfError("cannot read as ELF");
        return false;
    }
    GElf_Ehdr ehdr;
    if (elf_kind(elf.Get()) != ELF_K_ELF || gelf_getehdr(elf.Get(), &ehdr) == nullptr) {
        *error = ElfError("truncated or corrupt ELF header");
        return false;
    }
    // libelf ignores a section header table that lies past the end of the
    // file; that is a truncated file, not one without sections.
    const uint64_t tableSize = uint64_t{ehdr.e_shentsize} * (ehdr.e_shnum > 0 ? ehdr.e_shnum : 1);
    // The subtraction is reached only when e_shoff is within the file, so it cannot wrap. With
    // 1000 bytes, a table at 900 and two 64-byte entries, 100 < 128 means truncated. When e_shnum
    // is 0, room for one entry is still required, since section 0 can hold the real count.
    if (ehdr.e_shoff != 0 && (ehdr.e_shoff > file.size() || file.size() - ehdr.e_shoff < tableSize)) {
        *error = "truncated: the section header table lies past the end of the file";
        return false;
    }
    size_t sectionCount = 0;
    if (elf_getshdrnum(elf.Get(), &sectionCount) != 0) {
        *error = ElfError("corrupt section header table");
        return false;
    }
    if (sectionCount == 0) {
        return true;  // no sections: nothing to find, which the caller reports
    }
    size_t namesIndex = 0;
    // Like elf_getshdrnum above, this also resolves indexes too large for the ELF header's 16-bit
    // field.
    if (elf_getshdrstrndx(elf.Get(), &namesIndex) != 0) {
        *error = ElfError("corrupt section name table index");
        return false;
    }
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf.Get(), scn)) != nullptr) {
        const size_t index = elf_ndxscn(scn);
        GElf_Shdr shdr;
        if (gelf_getshdr(scn, &shdr) == nullptr) {
            *error = ElfError("corrupt header of section " + std::to_string(index));
            return false;
        }
        const char *name = elf_strptr(elf.Get(), namesIndex, shdr.sh_name);
        if (name == nullptr) {
            *error = ElfError("cannot read the name of section " + std::to_string(index));
            return false;
        }
        // Split debug files keep the header of .text but not its bytes, which is what NOBITS says.
        if (std::strcmp(name, ".text") == 0 && shdr.sh_type == SHT_NOBITS) {
            table->splitDebug = true;
        }
        if (std::strcmp(name, ".gnu_debuglink") == 0 && shdr.sh_type != SHT_NOBITS) {
            Elf_Data *data = elf_rawdata(scn, nullptr);
            if (data != nullptr && data->d_buf != nullptr) {
                const auto *link = static_cast<const char *>(data->d_buf);
                // The section holds a NUL-terminated name followed by padding and a checksum. The
                // bound keeps the scan inside the section if the NUL is missing.
                table->debugLink.assign(link, strnlen(link, data->d_size));
            }
        }
        // The increment runs for each section of this name, but only the first enters the block:
        // two of them give sectionCount 2 and the first one's bytes.
        if (std::strcmp(name, kFormatSection) == 0 && table->sectionCount++ == 0) {
            table->sectionType = shdr.sh_type;
            table->sectionFlags = shdr.sh_flags;
            if (shdr.sh_type != SHT_NOBITS) {
                if ((shdr.sh_flags & SHF_COMPRESSED) != 0) {
                    *error = std::string("section ") + kFormatSection + " is compressed";
                    return false;
                }
                // Raw data is the file's bytes unconverted, so positions in `section` equal the
                // offsets that ScanFormats records.
                Elf_Data *data = elf_rawdata(scn, nullptr);
                if (data == nullptr) {
                    *error = ElfError(std::string("cannot read section ") + kFormatSection);
                    return false;
                }
                const auto *bytes = static_cast<const unsigned char *>(data->d_buf);
                // An empty section may have no buffer; it still counts as having contents, with
                // `section` left empty.
                if (bytes != nullptr) {
                    table->section.assign(bytes, bytes + data->d_size);
                }
                table->sectionHasContents = true;
            }
        } else if (shdr.sh_type == SHT_NOTE && !table->hasBuildId) {
            // Unlike the raw reads above, elf_getdata converts note headers to the host's byte
            // order, as gelf_getnote expects. Once a build ID is found, later note sections are
            // not read.
            Elf_Data *data = elf_getdata(scn, nullptr);
            if (data == nullptr) {
                *error = ElfError("cannot read note section " + EscapeText(name));
                return false;
            }
            if (data->d_buf != nullptr) {
                FindBuildId(data, table);
            }
        }
    }
    return true;
}

}  // namespace osal::logfmt
