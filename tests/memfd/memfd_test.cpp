// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/faults.h"
#include "common/log_capture.h"
#include "osal/memfd.h"

namespace {

using osaltest::LogCapture;

// Checks the memfd region functions against the running kernel: creation, sealing against new
// writes, the test for a valid region and the size query. A typical test creates a region, keeps
// it in a UniqueFd, starts a LogCapture, makes the call, and then compares the result with what
// fcntl, write or mmap report and with the captured lines. A capture sees what is logged after it
// starts, so its place in a test matters. Injected system call failures and the replacement of
// descriptor 0 happen in child processes, which keeps them away from the other tests.
constexpr int kSealFutureWrite = 0x10;
// Several expected log lines spell this size out as 4096, so the two must change together.
constexpr size_t kPage = 4096;

// Closes the descriptor it holds.
class UniqueFd {
public:
    // A negative number means nothing is held, so the result of a failed creation can be passed in
    // directly and checked afterwards.
    explicit UniqueFd(int fd = -1) : mFd(fd) {}
    ~UniqueFd()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    // A copy would close the same number twice, and by the second time the number may belong to
    // another descriptor.
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

// Unmaps the mapping it holds.
class Mapping {
public:
    // mErr has to pick up errno directly after mmap. Members are initialized in the order of their
    // declaration, so mAddr must stay declared before mErr, and mLength first.
    Mapping(int fd, int prot, size_t length = kPage)
        : mLength(length), mAddr(mmap(nullptr, length, prot, MAP_SHARED, fd, 0)), mErr(errno)
    {
    }
    ~Mapping()
    {
        if (mAddr != MAP_FAILED) {
            munmap(mAddr, mLength);
        }
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    bool Ok() const { return mAddr != MAP_FAILED; }
    // A successful mmap does not clear errno, so the saved value means something only after a
    // failure.
    int Err() const { return Ok() ? 0 : mErr; }
    // Valid only while Ok() holds; otherwise this is MAP_FAILED, which must not be dereferenced.
    char *Bytes() const { return static_cast<char *>(mAddr); }

private:
    size_t mLength;
    void *mAddr;
    int mErr;
};

// Gives the seal bits, 0 for a region that can be sealed but is not yet, and -1 for a descriptor
// that cannot carry seals.
int Seals(int fd)
{
    return fcntl(fd, F_GET_SEALS);
}

// errno of a call that must fail, or 0 when it succeeded.
int ErrorOf(ssize_t result)
{
    // The call is made while the argument is evaluated, so errno is still its own here. A caller
    // must not put another call in between.
    return result < 0 ? errno : 0;
}

// The lowest free descriptor number: where the next new descriptor will go.
int LowestFreeFd()
{
    // dup takes the lowest free number, and closing it frees that number again. The answer holds
    // until something else opens a descriptor, and descriptor 2 must be open.
    const int fd = dup(2);
    close(fd);
    // cppcheck-suppress deallocret ; the closed descriptor's number is the result
    return fd;
}

bool IsOpen(int fd)
{
    // F_GETFD changes nothing and fails on a number that is not open.
    return fcntl(fd, F_GETFD) != -1;
}

// Expects exactly one line under the module's tag, at `level`, reading `text`.
void ExpectOneLine(const LogCapture &log, int level, const std::string &text)
{
    const auto lines = log.Lines();
    // A failed ASSERT leaves only this helper, and the calling test goes on. It also guards the
    // access to lines[0] below.
    ASSERT_EQ(lines.size(), 1u) << "first: " << (lines.empty() ? "(none)" : lines[0].text);
    EXPECT_EQ(lines[0].level, level);
    EXPECT_EQ(lines[0].tag, "Memoryfd");
    EXPECT_EQ(lines[0].text, text);
}

void ExpectOneError(const LogCapture &log, const std::string &text)
{
    ExpectOneLine(log, osaltest::kLogError, text);
}

// ---- creation ----

TEST(MemfdCreateTest, EmptyNameOrZeroSizeIsRefusedWithOneLine)
{
    struct Case {
        std::string name;
        size_t size;
        std::string want;
    };
    const Case cases[] = {
        {"", 4096, "Is memfd name:   empty or size: 4096 less than zero?"},
        {"region", 0, "Is memfd name: region  empty or size: 0 less than zero?"},
        {"", 0, "Is memfd name:   empty or size: 0 less than zero?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\", size " + std::to_string(c.size));
        // Tells where a descriptor leaked by the refused call would end up, so one check of that
        // number afterwards reveals it.
        const int next = LowestFreeFd();
        LogCapture log;
        EXPECT_EQ(osal::MemfdCreateRegion(c.name, c.size), -1);
        ExpectOneError(log, c.want);
        EXPECT_FALSE(IsOpen(next));
    }
}

TEST(MemfdCreateTest, NewRegionHasItsSizeAndNameAndNoSeal)
{
    // One byte, one page and one byte more than sixteen pages: the reported size must be exact and
    // not rounded up to whole pages.
    for (size_t size : {size_t{1}, kPage, size_t{65537}}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        LogCapture log;
        UniqueFd fd(osal::MemfdCreateRegion("osal-region", size));
        // Descriptor 0 would not do, because the region functions refuse it.
        ASSERT_GT(fd.Get(), 0);
        EXPECT_TRUE(osal::MemfdIsValid(fd.Get()));
        EXPECT_EQ(osal::MemfdGetRegionSize(fd.Get()), static_cast<int>(size));
        EXPECT_EQ(Seals(fd.Get()), 0);
        // Created with sealing allowed as its only flag: no close-on-exec.
        EXPECT_EQ(fcntl(fd.Get(), F_GETFD), 0);
        char link[256] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd.Get());
        // readlink adds no terminator. The zeroed buffer and the length one short of it keep the
        // result a proper string.
        ASSERT_GT(readlink(path.c_str(), link, sizeof link - 1), 0);
        // The kernel shows a memfd under this prefix and as deleted, since no directory entry
        // leads to it.
        EXPECT_STREQ(link, "/memfd:osal-region (deleted)");
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(MemfdCreateTest, NameTheKernelRefusesGivesTheCreationLineWithItsErrno)
{
    // The kernel takes names of up to 249 bytes.
    {
        LogCapture log;
        UniqueFd fd(osal::MemfdCreateRegion(std::string(249, 'n'), kPage));
        EXPECT_GT(fd.Get(), 0);
        EXPECT_TRUE(log.Lines().empty());
    }
    // One byte over the limit, so the kernel answers EINVAL, which is the 22 in the line.
    const std::string name(250, 'n');
    const int next = LowestFreeFd();
    LogCapture log;
    EXPECT_EQ(osal::MemfdCreateRegion(name, kPage), -1);
    ExpectOneError(log, "MemfdCreateRegion(" + name + ", 4096) failed: 22.");
    // The raw format is compared too, as the rendered text alone cannot show which conversion
    // printed the size.
    EXPECT_EQ(log.Lines()[0].fmt, "%s(%s, %zd) failed: %d.");
    EXPECT_FALSE(IsOpen(next));
}

TEST(MemfdCreateTest, SizeBeyondTheFileRangeFailsFtruncateAndLeavesNothingOpen)
{
    // ftruncate refuses a length that is negative as an off_t. The size goes
    // to a %zd conversion as it is, so it reads -1 in the line.
    const int next = LowestFreeFd();
    LogCapture log;
    // All bits set is -1 as a signed length. The memfd itself is created first, so the failure
    // path has a descriptor to close.
    EXPECT_EQ(osal::MemfdCreateRegion("huge", SIZE_MAX), -1);
    ExpectOneError(log, "ftruncate(huge, -1) failed for memfd creation: 22.");
    EXPECT_FALSE(IsOpen(next));
}

TEST(MemfdCreateTest, RefusedSystemCallsGiveTheirLinesAndLeaveNothingOpen)
{
    OSAL_REQUIRE_SYSCALL_FAULTS();
    // The failure is set up in the child, so the tests that follow can still create regions.
    // ENOMEM is the 12 in the line.
    OSAL_EXPECT_IN_CHILD({
        ASSERT_TRUE(osaltest::FailSyscall(SYS_memfd_create, ENOMEM)) << std::strerror(errno);
        const int next = LowestFreeFd();
        LogCapture log;
        EXPECT_EQ(osal::MemfdCreateRegion("region", kPage), -1);
        ExpectOneError(log, "MemfdCreateRegion(region, 4096) failed: 12.");
        EXPECT_FALSE(IsOpen(next));
    });
    // Needs a child of its own: here memfd_create has to work, so that ftruncate is reached with a
    // descriptor open. EFBIG is the 27 in the line.
    OSAL_EXPECT_IN_CHILD({
        ASSERT_TRUE(osaltest::FailSyscall(SYS_ftruncate, EFBIG)) << std::strerror(errno);
        const int next = LowestFreeFd();
        LogCapture log;
        EXPECT_EQ(osal::MemfdCreateRegion("region", kPage), -1);
        ExpectOneError(log, "ftruncate(region, 4096) failed for memfd creation: 27.");
        EXPECT_FALSE(IsOpen(next)) << "the new descriptor was left open";
    });
}

// ---- sealing ----

// A region with a shared writable mapping made before it is sealed read-only.
class SealedRegionTest : public testing::Test {
protected:
    // The region and the writable mapping exist before this runs, as they are members. Sealing
    // comes last, because afterwards such a mapping could no longer be made.
    void SetUp() override
    {
        ASSERT_GT(mFd.Get(), 0);
        ASSERT_TRUE(mEarlier.Ok()) << std::strerror(mEarlier.Err());
        std::strcpy(mEarlier.Bytes(), "before");
        EXPECT_EQ(osal::MemfdSetProtRegion(mFd.Get(), PROT_READ), 0);
        EXPECT_TRUE(mLog.Lines().empty());
    }

    // Declared first, so that it also catches lines logged while the region below is created.
    LogCapture mLog;
    UniqueFd mFd{osal::MemfdCreateRegion("sealed", kPage)};
    // Must stay after mFd, whose descriptor it maps while it is being initialized.
    Mapping mEarlier{mFd.Get(), PROT_READ | PROT_WRITE};
};

TEST_F(SealedRegionTest, NewWriteAccessIsRefusedAndTheEarlierMappingStaysWritable)
{
    EXPECT_EQ(Seals(mFd.Get()), kSealFutureWrite);
    EXPECT_EQ(ErrorOf(write(mFd.Get(), "x", 1)), EPERM);
    EXPECT_EQ(ErrorOf(pwrite(mFd.Get(), "x", 1, 0)), EPERM);
    // The seal stops new shared writable mappings, with or without read access.
    EXPECT_EQ(Mapping(mFd.Get(), PROT_READ | PROT_WRITE).Err(), EPERM);
    EXPECT_EQ(Mapping(mFd.Get(), PROT_WRITE).Err(), EPERM);

    // The seal covers future write access only, so a store through the mapping made earlier still
    // succeeds.
    std::strcpy(mEarlier.Bytes(), "after");
    char seen[8] = {};
    // Six bytes are the five letters of "after" and the terminator, which replace all of "before".
    ASSERT_EQ(pread(mFd.Get(), seen, 6, 0), 6);
    EXPECT_STREQ(seen, "after");
    Mapping reader(mFd.Get(), PROT_READ);
    ASSERT_TRUE(reader.Ok()) << std::strerror(reader.Err());
    EXPECT_STREQ(reader.Bytes(), "after");
    EXPECT_TRUE(mLog.Lines().empty());
}

bool SendFd(int sock, int fd)
{
    // On a stream socket a descriptor travels along with ordinary data, so at least one byte has
    // to be sent.
    char byte = 'f';
    iovec iov{&byte, 1};
    // The buffer holds a cmsghdr, so it needs that type's alignment; a plain char array does not
    // promise it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the padding at the end, while CMSG_SPACE above includes it to size the
    // buffer.
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1;
}

// Returns -1 when the wait times out, the other side closes, or the byte arrives without a
// descriptor. On success the kernel has opened a new descriptor here, which the caller owns and
// whose number may differ from the sender's.
int ReceiveFd(int sock)
{
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, 0) != 1) {
        return -1;
    }
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    // Copied bytewise, since CMSG_DATA need not be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return fd;
}

// What a process that received a sealed region's descriptor could do with it.
struct ReceiverView {
    // The number in the receiver's own table. The parent may look at its sign only, not use it as
    // a descriptor.
    int fd;
    int writeErr;
    int pwriteErr;
    int mapWritableErr;
    int mapReadOnlyErr;
    char seen[16];
};

[[noreturn]] void RunReceiver(int sock)
{
    ReceiverView view{};
    view.fd = ReceiveFd(sock);
    if (view.fd >= 0) {
        view.writeErr = ErrorOf(write(view.fd, "x", 1));
        view.pwriteErr = ErrorOf(pwrite(view.fd, "x", 1, 0));
        view.mapWritableErr = Mapping(view.fd, PROT_READ | PROT_WRITE).Err();
        Mapping reader(view.fd, PROT_READ);
        view.mapReadOnlyErr = reader.Err();
        if (reader.Ok()) {
            // Copies 15 of 16 bytes; the last one stays zero from the initialization and ends the
            // string.
            std::memcpy(view.seen, reader.Bytes(), sizeof view.seen - 1);
        }
    }
    // Leaves by _exit, so the child neither returns into the test runner nor runs the exit
    // handlers and buffer flushes inherited from the parent. Status 0 means the whole view was
    // written.
    _exit(write(sock, &view, sizeof view) == static_cast<ssize_t>(sizeof view) ? 0 : 1);
}

TEST_F(SealedRegionTest, TheSealHoldsInAProcessThatReceivedTheDescriptor)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Neither side waits for ever on the other.
    const timeval timeout{10, 0};
    // Set on both ends before the fork, so each process inherits the limit of ten seconds.
    for (int s : pair) {
        ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    }
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        close(pair[0]);
        RunReceiver(pair[1]);
    }
    // With the parent's copy of the child's end closed, a child that dies shows up as end of file
    // at once, not as a timeout.
    close(pair[1]);
    UniqueFd sock(pair[0]);
    // Written after the seal and before the descriptor is sent, so the receiver is sure to find
    // this text.
    std::strcpy(mEarlier.Bytes(), "after the seal");
    const bool sent = SendFd(sock.Get(), mFd.Get());
    ReceiverView view{};
    const ssize_t got = sent ? read(sock.Get(), &view, sizeof view) : 0;
    int status = 0;
    // Reaps the child before the checks that can leave the test early.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(sent) << std::strerror(errno);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof view));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GE(view.fd, 0);
    EXPECT_EQ(view.writeErr, EPERM);
    EXPECT_EQ(view.pwriteErr, EPERM);
    EXPECT_EQ(view.mapWritableErr, EPERM);
    EXPECT_EQ(view.mapReadOnlyErr, 0);
    EXPECT_STREQ(view.seen, "after the seal");
}

TEST(MemfdSealTest, ProtectionWithWriteAddsNoSealAndWithoutWriteSeals)
{
    struct Case {
        int prot;
        bool sealed;
    };
    // Only the PROT_WRITE bit decides. PROT_EXEC alone seals, and PROT_WRITE seals nothing even
    // without PROT_READ.
    const Case cases[] = {
        {PROT_READ, true},
        {PROT_EXEC, true},
        {PROT_READ | PROT_EXEC, true},
        {PROT_WRITE, false},
        {PROT_READ | PROT_WRITE, false},
        {PROT_WRITE | PROT_EXEC, false},
        {PROT_READ | PROT_WRITE | PROT_EXEC, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "prot " << c.prot);
        UniqueFd fd(osal::MemfdCreateRegion("prot", kPage));
        ASSERT_GT(fd.Get(), 0);
        LogCapture log;
        EXPECT_EQ(osal::MemfdSetProtRegion(fd.Get(), c.prot), 0);
        if (c.sealed) {
            EXPECT_EQ(Seals(fd.Get()), kSealFutureWrite);
            EXPECT_TRUE(log.Lines().empty());
        } else {
            EXPECT_EQ(Seals(fd.Get()), 0);
            // The call reported success, so a real write shows that the region was left writable.
            EXPECT_EQ(ErrorOf(write(fd.Get(), "x", 1)), 0);
            ExpectOneLine(log, osaltest::kLogDebug,
                          "Only proceed if the fd needs to be write-protected.");
        }
    }
}

TEST(MemfdSealTest, SealLeavesEarlierReadOnlyMappingsAndResizingOpenToTheCallersOwnSeals)
{
    UniqueFd fd(osal::MemfdCreateRegion("reshape", kPage));
    ASSERT_GT(fd.Get(), 0);
    // Mapped before the seal, though only for reading; the moment of mapping decides what mprotect
    // may do later.
    Mapping earlier(fd.Get(), PROT_READ);
    ASSERT_TRUE(earlier.Ok()) << std::strerror(earlier.Err());
    ASSERT_EQ(osal::MemfdSetProtRegion(fd.Get(), PROT_READ), 0);
    EXPECT_EQ(Seals(fd.Get()), kSealFutureWrite);

    // A read-only mapping made before the seal can be made writable, and its
    // writes reach the region; one made after it cannot.
    ASSERT_EQ(mprotect(earlier.Bytes(), kPage, PROT_READ | PROT_WRITE), 0) << std::strerror(errno);
    std::strcpy(earlier.Bytes(), "upgraded");
    char seen[16] = {};
    // Eight letters and the terminator.
    ASSERT_EQ(pread(fd.Get(), seen, 9, 0), 9);
    EXPECT_STREQ(seen, "upgraded");
    Mapping later(fd.Get(), PROT_READ);
    ASSERT_TRUE(later.Ok()) << std::strerror(later.Err());
    // For a mapping made after the seal the kernel withdraws the right to add write access, so
    // mprotect gives EACCES and not EPERM.
    EXPECT_EQ(ErrorOf(mprotect(later.Bytes(), kPage, PROT_READ | PROT_WRITE)), EACCES);

    // Any holder of the descriptor may still shrink the region, losing its
    // contents, and grow it.
    EXPECT_EQ(ErrorOf(ftruncate(fd.Get(), 0)), 0);
    EXPECT_EQ(ErrorOf(ftruncate(fd.Get(), 2 * kPage)), 0);
    // Filled with x first, so that the zeros below must come from the region and not from the old
    // buffer.
    std::memset(seen, 'x', sizeof seen);
    ASSERT_EQ(pread(fd.Get(), seen, 9, 0), 9);
    // Compared with explicit lengths, because zero bytes would end a C string at once.
    EXPECT_EQ(std::string(seen, 9), std::string(9, '\0'));

    // The seals a caller adds before handing the region to a process it does
    // not trust.
    ASSERT_EQ(fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0) << std::strerror(errno);
    // The region is two pages long here: one page is a shrink and four pages are a growth, so each
    // new seal is tried.
    EXPECT_EQ(ErrorOf(ftruncate(fd.Get(), kPage)), EPERM);
    EXPECT_EQ(ErrorOf(ftruncate(fd.Get(), 4 * kPage)), EPERM);
    EXPECT_EQ(Seals(fd.Get()), kSealFutureWrite | F_SEAL_SHRINK | F_SEAL_GROW);
}

TEST(MemfdSealTest, SealingTwiceSucceedsBothTimes)
{
    UniqueFd fd(osal::MemfdCreateRegion("twice", kPage));
    ASSERT_GT(fd.Get(), 0);
    LogCapture log;
    EXPECT_EQ(osal::MemfdSetProtRegion(fd.Get(), PROT_READ), 0);
    // Adding a seal that is already set changes nothing, and nothing has locked the set of seals
    // against further calls.
    EXPECT_EQ(osal::MemfdSetProtRegion(fd.Get(), PROT_READ), 0);
    EXPECT_EQ(Seals(fd.Get()), kSealFutureWrite);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(MemfdSealTest, NonPositiveProtFailsSilentlyWhateverTheDescriptor)
{
    UniqueFd region(osal::MemfdCreateRegion("silent", kPage));
    ASSERT_GT(region.Get(), 0);
    const int closed = LowestFreeFd();
    // -2 carries the PROT_WRITE bit; it is refused all the same.
    for (int prot : {0, -1, -2, INT_MIN}) {
        for (int fd : {region.Get(), -1, 0, closed}) {
            SCOPED_TRACE(testing::Message() << "prot " << prot << ", fd " << fd);
            LogCapture log;
            EXPECT_EQ(osal::MemfdSetProtRegion(fd, prot), -1);
            EXPECT_TRUE(log.Lines().empty());
        }
    }
    // The loop used this region with each refused value, and none of them may have sealed it.
    EXPECT_EQ(Seals(region.Get()), 0);
}

TEST(MemfdSealTest, KernelWithoutTheSealLogsBothLines)
{
    OSAL_REQUIRE_SYSCALL_FAULTS();
    // The failure is limited to fcntl calls whose second argument is F_ADD_SEALS. F_GET_SEALS
    // keeps working, so the last check can still show that no seal was set.
    OSAL_EXPECT_IN_CHILD({
        UniqueFd fd(osal::MemfdCreateRegion("old-kernel", kPage));
        ASSERT_GT(fd.Get(), 0);
        // As a kernel without F_SEAL_FUTURE_WRITE answers: EINVAL.
        ASSERT_TRUE(osaltest::FailSyscall(SYS_fcntl, EINVAL, 1, F_ADD_SEALS)) << std::strerror(errno);
        LogCapture log;
        EXPECT_EQ(osal::MemfdSetProtRegion(fd.Get(), PROT_READ), -1);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "MemfdSetProtRegion(" + std::to_string(fd.Get()) +
                                     ", 1): F_SEAL_FUTURE_WRITE seal failed: 22.");
        EXPECT_EQ(lines[1].text, "The kernel does not support this function.");
        for (const auto &line : lines) {
            EXPECT_EQ(line.level, osaltest::kLogError);
            EXPECT_EQ(line.tag, "Memoryfd");
        }
        EXPECT_EQ(Seals(fd.Get()), 0);
    });
}

// ---- the region test ----

TEST(MemfdRegionTest, DescriptorsThatCannotCarrySealsFailInEveryFunction)
{
    // A regular file that is sure to exist while the test runs, opened read-only.
    UniqueFd file(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.Get(), 0);
    struct statfs fs {};
    ASSERT_EQ(fstatfs(file.Get(), &fs), 0);
    // Files on tmpfs can carry seals; the test binary must lie elsewhere.
    ASSERT_NE(fs.f_type, TMPFS_MAGIC) << "the test binary lies on tmpfs";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    UniqueFd pipeRead(pipeFds[0]);
    UniqueFd pipeWrite(pipeFds[1]);
    // Taken once the file and the pipe are open; any earlier it would be the number of one of
    // them.
    const int closed = LowestFreeFd();

    struct Case {
        const char *what;
        int fd;
    };
    const Case cases[] = {
        {"ordinary file", file.Get()},
        {"pipe", pipeRead.Get()},
        {"closed descriptor", closed},
        {"negative descriptor", -1},
        {"descriptor 0, whatever it is", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string want = "Invalid memfd: " + std::to_string(c.fd);
        {
            LogCapture log;
            EXPECT_FALSE(osal::MemfdIsValid(c.fd));
            ExpectOneError(log, want);
        }
        // The region test comes before the PROT_WRITE shortcut.
        for (int prot : {PROT_READ, PROT_READ | PROT_WRITE}) {
            LogCapture log;
            EXPECT_EQ(osal::MemfdSetProtRegion(c.fd, prot), -1);
            ExpectOneError(log, want);
        }
        {
            LogCapture log;
            EXPECT_EQ(osal::MemfdGetRegionSize(c.fd), -1);
            ExpectOneError(log, want);
        }
    }
}

TEST(MemfdRegionTest, RegionOnDescriptorZeroFailsTheRegionTest)
{
    // Putting the region on descriptor 0 replaces standard input, so it is done in a child. The
    // region is a real one, which shows that the number alone gets it refused.
    OSAL_EXPECT_IN_CHILD({
        UniqueFd region(osal::MemfdCreateRegion("zero", kPage));
        ASSERT_GT(region.Get(), 0);
        ASSERT_EQ(dup2(region.Get(), 0), 0);
        ASSERT_EQ(Seals(0), 0) << "descriptor 0 is a sealable region now";
        LogCapture log;
        EXPECT_FALSE(osal::MemfdIsValid(0));
        EXPECT_EQ(osal::MemfdSetProtRegion(0, PROT_READ), -1);
        EXPECT_EQ(osal::MemfdGetRegionSize(0), -1);
        EXPECT_EQ(log.Count("Invalid memfd: 0"), 3u);
        EXPECT_EQ(log.Lines().size(), 3u);
        EXPECT_EQ(Seals(0), 0);
    });
}

TEST(MemfdRegionTest, MemfdWithoutSealingPassesButFailsTheSealWithOneLine)
{
    // Calls the kernel directly with no flags, because MemfdCreateRegion allows sealing on what it
    // creates.
    UniqueFd fd(static_cast<int>(syscall(SYS_memfd_create, "no-sealing", 0u)));
    ASSERT_GT(fd.Get(), 0);
    LogCapture log;
    EXPECT_TRUE(osal::MemfdIsValid(fd.Get()));
    // No ftruncate was made, so the file is empty. 0 is a valid size here, and only -1 reports a
    // failure.
    EXPECT_EQ(osal::MemfdGetRegionSize(fd.Get()), 0);
    EXPECT_TRUE(log.Lines().empty());
    // Such a file carries F_SEAL_SEAL: the kernel answers EPERM, not EINVAL.
    EXPECT_EQ(osal::MemfdSetProtRegion(fd.Get(), PROT_READ), -1);
    // EPERM is the 1 at the end of the line. The second line, about a kernel without support,
    // belongs to EINVAL and must not appear.
    ExpectOneError(log, "MemfdSetProtRegion(" + std::to_string(fd.Get()) +
                            ", 1): F_SEAL_FUTURE_WRITE seal failed: 1.");
}

// ---- sizes ----

TEST(MemfdSizeTest, SizeTheResultCannotHoldIsRefusedNotTruncated)
{
    struct Case {
        size_t size;
        int want;
    };
    // The largest int passes and the next value, 2147483648, does not. The third size is
    // 4294967301, whose low 32 bits are 5, so a plain cast would give a believable wrong answer.
    const Case cases[] = {
        {size_t{INT_MAX}, INT_MAX},
        {size_t{1} << 31, -1},
        {(size_t{1} << 32) + 5, -1},  // truncated, it would read 5
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        // The file is sparse: no memory is used.
        UniqueFd fd(osal::MemfdCreateRegion("large", c.size));
        ASSERT_GT(fd.Get(), 0);
        LogCapture log;
        EXPECT_EQ(osal::MemfdGetRegionSize(fd.Get()), c.want);
        if (c.want == -1) {
            ExpectOneError(log, "MemfdGetRegionSize(" + std::to_string(fd.Get()) + "): size " +
                                    std::to_string(c.size) + " is too large for an int.");
        } else {
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

TEST(MemfdSizeTest, FailedStatusReadGivesTheFstatLine)
{
    OSAL_REQUIRE_SYSCALL_FAULTS();
    // The C library reads a status through whichever of these it uses (a
    // directive cannot stand inside the macro's argument).
    std::vector<long> statCalls;
#ifdef SYS_newfstatat
    statCalls.push_back(SYS_newfstatat);
#endif
#ifdef SYS_fstat
    statCalls.push_back(SYS_fstat);
#endif
    OSAL_EXPECT_IN_CHILD({
        UniqueFd fd(osal::MemfdCreateRegion("status", kPage));
        ASSERT_GT(fd.Get(), 0);
        for (long nr : statCalls) {
            // Runs after the region exists, and makes each collected call fail, so it does not
            // matter which one the library picks. EIO is the 5 in the line.
            ASSERT_TRUE(osaltest::FailSyscall(nr, EIO)) << std::strerror(errno);
        }
        LogCapture log;
        EXPECT_EQ(osal::MemfdGetRegionSize(fd.Get()), -1);
        ExpectOneError(log, "MemfdGetRegionSize(" + std::to_string(fd.Get()) + "): fstat failed: 5.");
    });
}

}  // namespace
