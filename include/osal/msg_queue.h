#ifndef OSAL_MSG_QUEUE_H
#define OSAL_MSG_QUEUE_H

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "osal/export.h"
#include "osal/thread.h"

namespace osal {

// Receives messages from a MsgQueue on the queue's worker thread.
class OSAL_EXPORT IMsgHandler {
public:
    virtual ~IMsgHandler();
    // Called on the queue's worker, without the queue lock, once per message
    // that falls due. `param` refers to the worker's copy of the message.
    virtual void HandleMsg(const uint64_t &param) = 0;
    // Blocks until NotifyFinished has been called.
    virtual void Wait() = 0;
    // Called by a queue, under the queue lock, once per dropped message.
    virtual void NotifyFinished() = 0;
};

// Handler base with a one-shot completion latch.
class OSAL_EXPORT MsgHandlerBase : public IMsgHandler {
public:
    MsgHandlerBase();
    ~MsgHandlerBase() override;
    MsgHandlerBase(const MsgHandlerBase &) = delete;
    MsgHandlerBase &operator=(const MsgHandlerBase &) = delete;
    MsgHandlerBase(MsgHandlerBase &&) = delete;
    MsgHandlerBase &operator=(MsgHandlerBase &&) = delete;

    void Wait() override;
    void NotifyFinished() override;

private:
    bool mFinished;  // guarded by mMutex; only ever set
    std::mutex mMutex;
    std::condition_variable mCond;
};

// Delivers delayed messages to handlers on its own worker thread, in due-time
// order. Handlers are not owned and must outlive their pending messages.
class OSAL_EXPORT MsgQueue {
public:
    struct MsgItem {
        IMsgHandler *handler;  // not owned
        uint64_t param;        // zero for every item QueueMsg creates
    };

    MsgQueue();
    virtual ~MsgQueue();
    MsgQueue(const MsgQueue &) = delete;
    MsgQueue &operator=(const MsgQueue &) = delete;
    MsgQueue(MsgQueue &&) = delete;
    MsgQueue &operator=(MsgQueue &&) = delete;

    int Start(const std::string &name, Thread::Priority priority);
    void Stop();
    int QueueMsg(IMsgHandler *handler, uint64_t delay);  // delay in nanoseconds
    void RemoveMsg(IMsgHandler *handler);
    int GetThreadId();

private:
    class MsgQueueThread : public Thread {
    public:
        explicit MsgQueueThread(MsgQueue *owner);
        ~MsgQueueThread() override;

    protected:
        bool Run() override;

    private:
        MsgQueue *mOwner;  // not owned
    };

    bool MsgProcessor();

    std::string mName;                       // guarded by mMutex
    std::unique_ptr<MsgQueueThread> mThread; // guarded by mMutex
    bool mStopped;                           // guarded by mMutex
    std::mutex mMutex;
    std::condition_variable mCond;
    std::map<uint64_t, std::list<MsgItem>> mMsgMap;  // guarded by mMutex
};

}  // namespace osal

#endif  // OSAL_MSG_QUEUE_H
