#ifndef OSAL_TESTS_LOG_CAPTURE_H
#define OSAL_TESTS_LOG_CAPTURE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

}  // namespace osaltest

#endif  // OSAL_TESTS_LOG_CAPTURE_H
