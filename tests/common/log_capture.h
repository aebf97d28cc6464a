// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_LOG_CAPTURE_H
#define OSAL_TESTS_LOG_CAPTURE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_log.h"

namespace osaltest {

constexpr int kLogDebug = 3;
constexpr int kLogInfo = 4;
constexpr int kLogWarn = 5;
constexpr int kLogError = 6;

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

// Collects every line logged while it lives, from any thread. Only one may
// live at a time; it restores the default destination when destroyed.
class LogCapture {
public:
    LogCapture() { PlatformLogSetSink(&LogCapture::Sink, this); }
    ~LogCapture() { PlatformLogSetSink(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const LogLine &line : Lines()) {
            texts.push_back(line.text);
        }
        return texts;
    }

    // Lines whose rendered text equals `text`.
    size_t Count(const std::string &text) const
    {
        size_t n = 0;
        for (const LogLine &line : Lines()) {
            n += line.text == text ? 1 : 0;
        }
        return n;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

    // Waits until at least `n` lines have arrived; false on timeout.
    bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] { return mLines.size() >= n; });
    }

    // Waits until a line with exactly this text has arrived; false on timeout.
    bool WaitForText(const std::string &text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] {
            for (const LogLine &line : mLines) {
                if (line.text == text) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    static void Sink(void *ctx, const PlatformLogRecord *record)
    {
        auto *self = static_cast<LogCapture *>(ctx);
        LogLine line{record->type,
                     record->level,
                     record->domain,
                     record->tag != nullptr ? std::optional<std::string>(record->tag) : std::nullopt,
                     record->buildId,
                     record->fmtOffset,
                     record->fmt != nullptr ? record->fmt : "",
                     record->text != nullptr ? record->text : ""};
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mLines.push_back(std::move(line));
        self->mCond.notify_all();
    }

    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    std::vector<LogLine> mLines;  // guarded by mMutex
};

// As LogCapture, for code under allocation faults: the sink copies each line
// into fixed storage and allocates nothing, so that an injected fault stays in
// the code under test instead of moving into the test's sink. Keeps the first
// kMaxLines lines (texts and tags cut to their buffers) and counts them all.
// Only one capture of either kind may live at a time.
class QuietLogCapture {
public:
    static constexpr size_t kMaxLines = 16;

    QuietLogCapture() { PlatformLogSetSink(&QuietLogCapture::Sink, this); }
    ~QuietLogCapture() { PlatformLogSetSink(nullptr, nullptr); }
    QuietLogCapture(const QuietLogCapture &) = delete;
    QuietLogCapture &operator=(const QuietLogCapture &) = delete;

    // Lines logged since construction or Clear, kept or not. Allocates nothing.
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }

    // Allocates nothing.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCount = 0;
    }

    // The kept lines, without fmt (only the text is copied). Allocates: call
    // it with faults off.
    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<LogLine> lines;
        for (size_t i = 0; i < mCount && i < kMaxLines; i++) {
            const Slot &slot = mSlots[i];
            lines.push_back(LogLine{slot.type, slot.level, slot.domain,
                                    slot.hasTag ? std::optional<std::string>(slot.tag) : std::nullopt,
                                    slot.buildId, slot.fmtOffset, std::string(), slot.text});
        }
        return lines;
    }

    // The kept lines' texts. Allocates: call it with faults off.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const LogLine &line : Lines()) {
            texts.push_back(line.text);
        }
        return texts;
    }

private:
    struct Slot {
        int type;
        int level;
        unsigned int domain;
        bool hasTag;
        char tag[32];
        unsigned int buildId;
        unsigned int fmtOffset;
        char text[256];
    };

    static void Copy(char *out, size_t size, const char *in)
    {
        const size_t n = in != nullptr ? std::strlen(in) : 0;
        const size_t k = n < size - 1 ? n : size - 1;
        if (k > 0) {
            std::memcpy(out, in, k);
        }
        out[k] = '\0';
    }

    static void Sink(void *ctx, const PlatformLogRecord *record)
    {
        auto *self = static_cast<QuietLogCapture *>(ctx);
        std::lock_guard<std::mutex> lock(self->mMutex);
        if (self->mCount < kMaxLines) {
            Slot &slot = self->mSlots[self->mCount];
            slot.type = record->type;
            slot.level = record->level;
            slot.domain = record->domain;
            slot.hasTag = record->tag != nullptr;
            Copy(slot.tag, sizeof(slot.tag), record->tag);
            slot.buildId = record->buildId;
            slot.fmtOffset = record->fmtOffset;
            Copy(slot.text, sizeof(slot.text), record->text);
        }
        self->mCount++;
    }

    mutable std::mutex mMutex;
    Slot mSlots[kMaxLines] = {};  // guarded by mMutex; the first min(mCount, kMaxLines) are set
    size_t mCount = 0;            // guarded by mMutex
};

}  // namespace osaltest

#endif  // OSAL_TESTS_LOG_CAPTURE_H
