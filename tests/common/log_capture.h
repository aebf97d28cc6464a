// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_LOG_CAPTURE_H
#define OSAL_TESTS_LOG_CAPTURE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform_log.h"

namespace osaltest {

// The library's log levels, as its log helper defines them.
using osal::internal::kLogDebug;
using osal::internal::kLogError;
using osal::internal::kLogInfo;
using osal::internal::kLogWarn;

struct LogLine {
    int type;
    int level;
    unsigned int domain;
    std::optional<std::string> tag;  // nullopt: the line had no tag
    unsigned int buildId;
    unsigned int fmtOffset;
    std::string fmt;   // as the library passed it, {public} included
    std::string text;  // rendered
};

// The test sink: installed while it lives (one at a time; the default
// destination comes back when it is destroyed), lines from any thread. Its
// sink allocates nothing, so the same capture serves plain tests, code under
// allocation faults (a fault stays in the code under test instead of moving
// into the sink) and stress runs (lines by the thousand):
// - every line is counted; a Sorter, where given, sorts each line into a kind
//   counted on its own (CountOf), or leaves it out (kIgnore: neither counted
//   nor kept);
// - the first lines are kept whole (up to kMaxLines of them, as far as their
//   strings fit in kTextBytes) for Lines(), Texts() and Count(text); later
//   ones are only counted. Once the store is full, a line costs a few atomic
//   increments: no lock, so a stress run keeps its interleavings.
// The storage is allocated when the capture is made.
class LogCapture {
public:
    using Sorter = int (*)(const PlatformLogRecord &record);
    static constexpr int kIgnore = -1;
    static constexpr int kKinds = 8;  // a Sorter's kinds: 0 .. kKinds - 1 (others: as kIgnore)
    static constexpr size_t kMaxLines = 1024;
    static constexpr size_t kTextBytes = size_t{256} * 1024;

    explicit LogCapture(Sorter sorter = nullptr)
        : mSorter(sorter), mSlots(new Slot[kMaxLines]), mText(new char[kTextBytes])
    {
        PlatformLogSetSink(&LogCapture::Sink, this);
    }
    ~LogCapture() { PlatformLogSetSink(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Lines counted since construction or Clear, kept or not. Allocates nothing.
    size_t Count() const { return mCounted.load(); }

    // Lines of one kind of the Sorter (without one, every line is kind 0).
    // Allocates nothing.
    long CountOf(int kind) const { return kind >= 0 && kind < kKinds ? mKinds[kind].load() : 0; }

    // Kept lines whose rendered text equals `text`. Allocates nothing.
    size_t Count(const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (size_t i = 0; i < mKept; i++) {
            n += text == mSlots[i].text ? 1 : 0;
        }
        return n;
    }

    // Forgets every line and count. Allocates nothing.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mKept = 0;
        mTextUsed = 0;
        mFull.store(false);
        mCounted.store(0);
        for (std::atomic<long> &kind : mKinds) {
            kind.store(0);
        }
    }

    // The kept lines, in the order logged. Allocates: call it with faults off.
    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<LogLine> lines;
        for (size_t i = 0; i < mKept; i++) {
            const Slot &slot = mSlots[i];
            lines.push_back(LogLine{slot.type, slot.level, slot.domain,
                                    slot.tag != nullptr ? std::optional<std::string>(slot.tag)
                                                        : std::nullopt,
                                    slot.buildId, slot.fmtOffset, slot.fmt, slot.text});
        }
        return lines;
    }

    // The kept lines' texts, and a last "(<n> more lines not kept)" where the
    // store was full. Allocates: call it with faults off.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const LogLine &line : Lines()) {
            texts.push_back(line.text);
        }
        const size_t counted = Count();
        if (counted > texts.size()) {
            texts.push_back("(" + std::to_string(counted - texts.size()) + " more lines not kept)");
        }
        return texts;
    }

    // Waits until at least `n` lines have been counted; false on timeout.
    bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return Wait(timeout, [&] { return mCounted.load() >= n; });
    }

    // Waits until a kept line has exactly this text; false on timeout.
    bool WaitForText(const std::string &text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return Wait(timeout, [&] {
            for (size_t i = 0; i < mKept; i++) {
                if (text == mSlots[i].text) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    struct Slot {
        int type;
        int level;
        unsigned int domain;
        const char *tag;  // in mText; nullptr: the line had no tag
        unsigned int buildId;
        unsigned int fmtOffset;
        const char *fmt;   // in mText
        const char *text;  // in mText
    };

    // `pred` is evaluated with mMutex held.
    template <typename Pred>
    bool Wait(std::chrono::milliseconds timeout, Pred pred) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mWaiters++;
        const bool met = mCond.wait_for(lock, timeout, pred);
        mWaiters--;
        return met;
    }

    // Copies `s` (nullptr: "") into mText; nullptr when it does not fit.
    // mMutex held.
    const char *Keep(const char *s)
    {
        const size_t n = (s != nullptr ? std::strlen(s) : 0) + 1;
        if (n > kTextBytes - mTextUsed) {
            return nullptr;
        }
        char *out = mText.get() + mTextUsed;
        if (n > 1) {
            std::memcpy(out, s, n - 1);
        }
        out[n - 1] = '\0';
        mTextUsed += n;
        return out;
    }

    static void Sink(void *ctx, const PlatformLogRecord *record)
    {
        auto *self = static_cast<LogCapture *>(ctx);
        const int kind = self->mSorter != nullptr ? self->mSorter(*record) : 0;
        if (kind < 0 || kind >= kKinds) {
            return;
        }
        if (!self->mFull.load()) {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->Store(*record);
        }
        self->mKinds[kind]++;
        // Counted before the waiters are looked at: a waiter registers before
        // it tests its condition, under the lock taken here to wake it.
        self->mCounted++;
        if (self->mWaiters.load() > 0) {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mCond.notify_all();
        }
    }

    // mMutex held.
    void Store(const PlatformLogRecord &record)
    {
        if (mKept == kMaxLines) {
            mFull.store(true);
            return;
        }
        const size_t used = mTextUsed;
        const char *tag = record.tag != nullptr ? Keep(record.tag) : nullptr;
        const char *fmt = Keep(record.fmt);
        const char *text = Keep(record.text);
        if ((record.tag != nullptr && tag == nullptr) || fmt == nullptr || text == nullptr) {
            mTextUsed = used;  // the line does not fit: it and every later one are only counted
            mFull.store(true);
            return;
        }
        mSlots[mKept++] = Slot{record.type, record.level,     record.domain, tag,
                               record.buildId, record.fmtOffset, fmt,        text};
    }

    const Sorter mSorter;
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    mutable std::atomic<int> mWaiters{0};
    std::unique_ptr<Slot[]> mSlots;  // the first mKept are set; guarded by mMutex
    std::unique_ptr<char[]> mText;   // the first mTextUsed bytes are set; guarded by mMutex
    size_t mKept = 0;                // guarded by mMutex
    size_t mTextUsed = 0;            // guarded by mMutex
    std::atomic<bool> mFull{false};  // set with mMutex held: nothing more is kept
    std::atomic<size_t> mCounted{0};
    std::atomic<long> mKinds[kKinds] = {};
};

}  // namespace osaltest

#endif  // OSAL_TESTS_LOG_CAPTURE_H
