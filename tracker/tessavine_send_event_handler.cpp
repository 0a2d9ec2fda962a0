#include "tracker/tessavine_send_event_handler.h"

#include <utility>

#include "core/timer.h"
#include "tracker/backup_file.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_send_event.h"

namespace VORA::Tracker {
namespace {

constexpr std::int64_t kFlushIntervalSeconds = 60;

// Parses the attributes back here, on the worker, so that the host's thread
// pays only for printing them once.
void sendWithTessavineSendEvent(std::shared_ptr<const TessavineContext> context,
                                const QueuedEvent& event) {
    TessavineSendEvent(std::move(context))
        .send(event.eventName, attributeValue(event.customAttributes),
              attributeValue(event.extraGoalAttributes));
}

}  // namespace

TessavineSendEventHandler::TessavineSendEventHandler(
    std::weak_ptr<SharedContext> context, const std::map<std::string, std::string>& settings)
    : TessavineSendEventHandler(std::move(context), settings, Environment()) {}

TessavineSendEventHandler::TessavineSendEventHandler(
    std::weak_ptr<SharedContext> context, const std::map<std::string, std::string>& settings,
    Environment environment)
    : queue_(std::make_shared<TessavineAtomicQueue>(std::move(context))),
      config_(parseDeferConfig(settings)),
      send_(environment.send ? std::move(environment.send) : SendFunction(sendWithTessavineSendEvent)),
      backup_(environment.backupFolder ? std::make_unique<BackupFile>(*environment.backupFolder)
                                       : std::make_unique<BackupFile>()) {
    queue_->setScope(config_.scope);
    queue_->setQueueMax(config_.queueMax);
    if (config_.queueMax > 0) queue_->installQueueLimit();

    // Restored events are sorted into lanes by the same rule as new ones.
    backup_->load(queue_, gateOpen_, config_.eventList);

    // std::system_error (resource unavailable) when no thread can be made.
    worker_ = std::thread([this] { runWorker(); });

    try {
        flushTimer_ = std::make_shared<Core::Timer>(
            [this](Core::ITimer&) {
                try {
                    flushBackup();
                } catch (...) {
                    // A timer thread must not end on a failed flush.
                }
            },
            kFlushIntervalSeconds, true);
        flushTimer_->start();
    } catch (...) {
        // The destructor will not run: the worker must not outlive the members.
        stopRequested_ = true;
        wakeWorker();
        worker_.join();
        flushTimer_.reset();
        throw;
    }
}

TessavineSendEventHandler::~TessavineSendEventHandler() {
    stopRequested_ = true;
    wakeWorker();
    // The worker first sends everything sendable now, so this can take as
    // long as those requests.
    if (worker_.joinable()) worker_.join();

    // Waits for a flush running on a pool thread.
    if (flushTimer_) flushTimer_->stop();
    if (auto timer = takeSendTimeoutTimer()) timer->stop();
    std::shared_ptr<Core::Timer> keeper;
    {
        std::lock_guard<std::mutex> lock(timeoutMutex_);
        keeper = std::move(sendTimeoutKeeper_);
    }
    if (keeper) keeper->stop();

    // What is still queued (held behind a closed gate) goes to the file; an
    // empty queue removes it.
    try {
        flushBackup();
    } catch (...) {
    }
    flushTimer_.reset();
}

void TessavineSendEventHandler::start() {
    if (!gateOpen_ && config_.gate != SIGNIN) openGate();

    if (config_.sendTimeout > 0) {
        auto timer = std::make_shared<Core::Timer>(
            [this](Core::ITimer&) {
                try {
                    openGate();
                } catch (...) {
                }
            },
            config_.sendTimeout, false);
        {
            std::lock_guard<std::mutex> lock(timeoutMutex_);
            sendTimeoutTimer_ = timer;
            sendTimeoutKeeper_ = timer;
        }
        timer->start();
    }
    wakeWorker();
}

void TessavineSendEventHandler::queueEvent(const std::string& eventName,
                                           const Core::JsonValue& customAttributes,
                                           const Core::JsonValue& extraGoalAttributes) {
    // Rendering throws for text that is not UTF-8: such an event could be
    // neither sent nor saved, so it is refused here, before it is queued.
    QueuedEvent event =
        makeQueuedEvent(nowMilliseconds(), eventName, customAttributes, extraGoalAttributes);
    queue_->push(std::move(event), gateOpen_, config_.eventList);
    wakeWorker();
}

void TessavineSendEventHandler::onSignIn() {
    if (!gateOpen_ && config_.gate == SIGNIN) openGate();
}

bool TessavineSendEventHandler::closeGate() { return gateOpen_.exchange(false); }

void TessavineSendEventHandler::flushBackup() {
    std::lock_guard<std::mutex> lock(mutex_);
    backup_->save(queue_);
}

bool TessavineSendEventHandler::saveBackupAtProcessExit() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    return lock && backup_->saveAtProcessExit(queue_);
}

void TessavineSendEventHandler::openGate() {
    gateOpen_ = true;
    // Exactly one caller gets the timer. Stopping waits for a running
    // callback, which may be this very call, so no handler lock is held here.
    if (auto timer = takeSendTimeoutTimer()) timer->stop();
    wakeWorker();
}

std::shared_ptr<Core::Timer> TessavineSendEventHandler::takeSendTimeoutTimer() {
    std::lock_guard<std::mutex> lock(timeoutMutex_);
    return std::exchange(sendTimeoutTimer_, nullptr);
}

void TessavineSendEventHandler::wakeWorker() {
    // Taking the lock the worker tests under means it is either before its
    // test (and will see the new state) or already waiting (and is woken).
    { std::lock_guard<std::mutex> lock(wakeMutex_); }
    wakeUp_.notify_one();
}

void TessavineSendEventHandler::runWorker() {
    std::unique_lock<std::mutex> handlerLock(mutex_);
    for (;;) {
        drain(handlerLock);
        // Checked after a drain: what was sendable when the stop came is sent.
        if (stopRequested_) break;

        handlerLock.unlock();
        {
            std::unique_lock<std::mutex> wakeLock(wakeMutex_);
            wakeUp_.wait(wakeLock, [this] { return stopRequested_ || queue_->hasEvents(gateOpen_); });
        }
        handlerLock.lock();
    }
}

void TessavineSendEventHandler::drain(std::unique_lock<std::mutex>& handlerLock) {
    for (;;) {
        const bool open = gateOpen_;
        if (!queue_->hasEvents(open)) return;
        QueuedEvent event = queue_->pop(open);
        if (event.eventName.empty()) continue;

        handlerLock.unlock();
        sendOne(event);
        handlerLock.lock();
    }
}

void TessavineSendEventHandler::sendOne(const QueuedEvent& event) {
    try {
        const std::shared_ptr<SharedContext> context = queue_->context().lock();
        if (!context) return;  // the tracker is gone: the event is dropped
        send_(std::make_shared<const TessavineContext>(context->snapshot()), event);
    } catch (...) {
        // The event counts as not delivered; the worker goes on with the next.
    }
}

}  // namespace VORA::Tracker
