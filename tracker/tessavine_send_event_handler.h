// Holds ordinary events behind the deferral gate, queues them for the worker
// that sends them, and keeps unsent ones in the backup file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json_value.h"
#include "tracker/defer_config.h"
#include "tracker/queued_event.h"
#include "tracker/tessavine_context.h"

namespace VORA::Core {
class Timer;
}

namespace VORA::Tracker {

class BackupFile;
class TessavineAtomicQueue;

class TessavineSendEventHandler {
public:
    // Sends one event with the context of the moment. Runs on the worker.
    using SendFunction =
        std::function<void(std::shared_ptr<const TessavineContext> context, const QueuedEvent& event)>;

    // What the handler talks to; the defaults are the real sender and the
    // library's own folder.
    struct Environment {
        SendFunction send;                                 // empty: TessavineSendEvent
        std::optional<std::filesystem::path> backupFolder;  // unset: the library's folder
    };

    // Loads the backup file, starts the worker and the 60-second flush timer.
    TessavineSendEventHandler(std::weak_ptr<SharedContext> context,
                              const std::map<std::string, std::string>& settings);
    TessavineSendEventHandler(std::weak_ptr<SharedContext> context,
                              const std::map<std::string, std::string>& settings,
                              Environment environment);
    // Lets the worker send what is sendable, stops the timers and writes what
    // is still held to the backup file.
    ~TessavineSendEventHandler();
    TessavineSendEventHandler(const TessavineSendEventHandler&) = delete;
    TessavineSendEventHandler& operator=(const TessavineSendEventHandler&) = delete;

    void start();
    // Stamps and queues one event. An attribute holding text that is not
    // UTF-8 throws nlohmann-json's type error and nothing is queued.
    void queueEvent(const std::string& eventName, const Core::JsonValue& customAttributes,
                    const Core::JsonValue& extraGoalAttributes);
    void onSignIn();
    // Returns whether the gate was open.
    bool closeGate();
    // Writes the backup file if the queue changed; the flush timer calls it
    // every 60 seconds.
    void flushBackup();
    // The same at process exit, from the only thread left: every lock is
    // tried, never waited for. False when a lock was taken or the write failed.
    bool saveBackupAtProcessExit();

    bool isGateOpen() const { return gateOpen_; }
    const std::shared_ptr<TessavineAtomicQueue>& queue() const { return queue_; }

private:
    void openGate();
    void wakeWorker();
    void runWorker();
    void drain(std::unique_lock<std::mutex>& handlerLock);
    void sendOne(const QueuedEvent& event);
    std::shared_ptr<Core::Timer> takeSendTimeoutTimer();

    std::atomic<bool> gateOpen_{false};
    std::atomic<bool> stopRequested_{false};
    // The handler lock: held by the worker except while it waits or sends,
    // and by flushBackup, so no event leaves the queue during a backup write.
    std::mutex mutex_;
    // The worker waits under this lock, not the handler lock, so a host thread
    // waking it never waits for a backup write in progress.
    std::mutex wakeMutex_;
    std::condition_variable wakeUp_;
    std::shared_ptr<TessavineAtomicQueue> queue_;
    DeferConfig config_;
    SendFunction send_;
    std::unique_ptr<BackupFile> backup_;
    std::shared_ptr<Core::Timer> flushTimer_;
    std::mutex timeoutMutex_;  // guards only the two pointers below
    std::shared_ptr<Core::Timer> sendTimeoutTimer_;
    // The same timer, kept until destruction: a callback that has already
    // taken it out of the slot may still be running, and the destructor must
    // wait for it.
    std::shared_ptr<Core::Timer> sendTimeoutKeeper_;
    std::thread worker_;
};

}  // namespace VORA::Tracker
