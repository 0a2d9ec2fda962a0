#include "tracker/tessavine_send_event_handler.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/http/request_window.h"
#include "core/timer.h"
#include "platform/background_thread.h"
#include "tracker/attribution_sender.h"
#include "tracker/backup_file.h"
#include "tracker/send_window.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_send_event.h"
#include "vora/core/logger.h"
#include "vora/core/string_util.h"

namespace VORA::Tracker {
namespace {

// What changed in the queue reaches the backup store within a second.
constexpr std::int64_t kFlushTickSeconds = 1;

// The host's thread printed the attributes once, when the event was queued;
// the worker splices those texts into the request.
SendOutcome sendWithTessavineSendEvent(std::shared_ptr<const TessavineContext> context,
                                       const QueuedEvent& event, Core::RequestControl& control) {
    if (event.revenue) {
        return TessavineSendRevenueEvent(std::move(context)).send(event.eventName, *event.revenue, &control);
    }
    return TessavineSendEvent(std::move(context)).send(event, &control);
}

// The save clock of the process: one repeating timer for every handler, so
// that a host initialising again and again (each "InitTracker" makes a new
// handler) does not restart it. Created with the first handler and stopped
// with the last; both trivially destructible, so the unload order decides.
// A tick saves every handler with this lock held, so it comes before every
// lock of a handler.
Base::Mutex clockMutex;
struct SaveClock {
    std::vector<TessavineSendEventHandler*> handlers;
    std::shared_ptr<Core::Timer> timer;
};
SaveClock* saveClock GUARDED_BY(clockMutex) PT_GUARDED_BY(clockMutex) = nullptr;

void tickSaveClock() {
    // Under the clock's lock: a handler leaving the clock waits for the save
    // of its own that is under way, and is never saved once it has left.
    Base::MutexLock lock(clockMutex);
    if (saveClock == nullptr) return;
    for (TessavineSendEventHandler* handler : saveClock->handlers) {
        try {
            handler->flushBackup();
        } catch (...) {
            // A timer thread must not end on a failed flush.
        }
    }
}

// "PurchaseOnWorker": "ON" (any case) only.
bool purchaseOnWorkerSetting(const std::map<std::string, std::string>& settings) {
    const auto it = settings.find("PurchaseOnWorker");
    if (it == settings.end()) return false;
    std::string value = it->second;
    Core::StringUtil::changeLetterCase(value, Core::StringUtil::Upper);
    return value == "ON";
}

}  // namespace

void TessavineSendEventHandler::joinSaveClock(TessavineSendEventHandler* handler) {
    std::shared_ptr<Core::Timer> started;
    {
        Base::MutexLock lock(clockMutex);
        if (saveClock == nullptr) {
            auto clock = std::make_unique<SaveClock>();
            clock->timer = std::make_shared<Core::Timer>([](Core::ITimer&) { tickSaveClock(); }, kFlushTickSeconds,
                                                         true);
            started = clock->timer;
            saveClock = clock.release();
        }
        saveClock->handlers.push_back(handler);
    }
    if (started) started->start();
}

void TessavineSendEventHandler::leaveSaveClock(TessavineSendEventHandler* handler) {
    SaveClock* ended = nullptr;
    {
        Base::MutexLock lock(clockMutex);
        if (saveClock == nullptr) return;
        auto& handlers = saveClock->handlers;
        handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
        if (handlers.empty()) ended = std::exchange(saveClock, nullptr);
    }
    if (ended == nullptr) return;
    // Outside the lock: stopping waits for a tick, which takes the lock.
    ended->timer->stop();
    delete ended;
}

TessavineSendEventHandler::TessavineSendEventHandler(
    std::weak_ptr<SharedContext> context, const std::map<std::string, std::string>& settings)
    : TessavineSendEventHandler(std::move(context), settings, Environment()) {}

TessavineSendEventHandler::TessavineSendEventHandler(
    std::weak_ptr<SharedContext> context, const std::map<std::string, std::string>& settings,
    Environment environment)
    : queue_(std::make_shared<TessavineAtomicQueue>(std::move(context))),
      config_(parseDeferConfig(settings)),
      retryUnsent_(retryUnsentSetting(settings)),
      purchaseOnWorker_(purchaseOnWorkerSetting(settings)),
      sendWindow_(environment.send ? 1 : sendWindowSetting(settings)),
      backoff_(environment.longestRetryWait),
      send_(environment.send ? std::move(environment.send) : SendFunction(sendWithTessavineSendEvent)),
      followsAnotherHandler_(environment.followsAnotherHandler),
      savedEverySecond_(environment.savedEverySecond),
      backup_(environment.backupFolder ? std::make_unique<BackupFile>(*environment.backupFolder)
                                       : std::make_unique<BackupFile>()) {
    queue_->setScope(config_.scope);
    queue_->setQueueMax(config_.queueMax);
    if (config_.queueMax > 0) queue_->installQueueLimit();

    backup_->settleRole();
    // The backup file is read by the worker, before its first send: reading
    // and parsing megabytes must not hold the host's thread.
    // std::system_error (resource unavailable) when no thread can be made.
    worker_ = std::thread([this] {
        restoreBackup(followsAnotherHandler_);
        runWorker();
    });

    try {
        if (savedEverySecond_) joinSaveClock(this);
    } catch (...) {
        // The destructor will not run: the worker must not outlive the members.
        stopDeadline_ = Clock::now().time_since_epoch().count();
        stopRequested_ = true;
        control_.cancel();
        wakeWorker();
        worker_.join();
        throw;
    }
}

TessavineSendEventHandler::~TessavineSendEventHandler() {
    if (!stopRequested_) requestStop(Clock::now() + kStopDrainLimit);
    finishStop();
}

void TessavineSendEventHandler::start() {
    if (!gateOpen_ && config_.gate != SIGNIN) openGate();

    if (config_.sendTimeout > 0) {
        auto timer = std::make_shared<Core::Timer>(
            [this](Core::ITimer&) {
                try {
                    openGate();
                } catch (...) {
                    // A failure must not end the pool thread; the gate is open by then.
                }
            },
            config_.sendTimeout, false);
        {
            Base::MutexLock lock(timeoutMutex_);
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
    route(makeQueuedEvent(nowMilliseconds(), eventName, customAttributes, extraGoalAttributes));
}

void TessavineSendEventHandler::onSignIn() {
    if (!gateOpen_ && config_.gate == SIGNIN) openGate();
}

bool TessavineSendEventHandler::closeGate() { return gateOpen_.exchange(false); }

void TessavineSendEventHandler::waitForBackupRestore() {
    Base::MutexLock wakeLock(wakeMutex_);
    while (!backupRestored_) finished_.wait(wakeMutex_);
}

void TessavineSendEventHandler::flushBackup() {
    // Saving before the file was read would replace events nobody has
    // restored yet.
    waitForBackupRestore();
    Base::MutexLock lock(mutex_);
    // The successor owns the events and the file now.
    if (retired_) return;
    backup_->save(queue_);
}

void TessavineSendEventHandler::flushFinalBackup() {
    waitForBackupRestore();
    Base::MutexLock lock(mutex_);
    if (retired_) return;
    backup_->saveFinal(queue_);
}

bool TessavineSendEventHandler::keepPurchase(const std::string& eventName,
                                             const TessavineRevenueData& revenue,
                                             RetryBackoff::Clock::duration retryAfter) {
    if (!retryUnsent_) return false;
    QueuedEvent event;
    event.timestamp = nowMilliseconds();
    event.eventName = eventName;
    event.revenue = std::make_shared<const TessavineRevenueData>(revenue);
    // Bought by whoever was signed in at the purchase, whoever is later.
    if (const auto context = queue_->context().lock()) event.account = context->account();
    event.attempts = 1;  // the one on the host's thread
    Core::Logger::Log(keptForRetryLine(backoff_.notTaken(Clock::now(), retryAfter)));
    route(std::move(event));
    return true;
}

void TessavineSendEventHandler::queuePurchase(const std::string& eventName,
                                              const TessavineRevenueData& revenue) {
    QueuedEvent event;
    event.timestamp = nowMilliseconds();
    event.eventName = eventName;
    event.revenue = std::make_shared<const TessavineRevenueData>(revenue);
    routePurchase(std::move(event));
}

void TessavineSendEventHandler::noteDelivered() {
    backoff_.succeeded();
    wakeWorker();
}

void TessavineSendEventHandler::handOverTo(const std::shared_ptr<TessavineSendEventHandler>& successor) {
    {
        // No pop and no backup write of this handler is under way, and no
        // event enters its queue, while the queue changes hands.
        Base::MutexLock handlerLock(mutex_);
        Base::MutexLock routeLock(routeMutex_);
        retired_ = true;
        successor->adoptHandedOver(queue_->takeAll(), backoff_.state());
        successor_ = successor;
    }
    // A send in progress is cut short, as at unload: an endpoint that never
    // answers must not keep a worker per replaced handler. What it cut short
    // before the server had any of it goes to the successor.
    control_.cancel();
    wakeWorker();  // a waiting worker ends now; a sending one at once after its send
    // Waits for a flush or a gate time-out running on a pool thread; neither
    // touches the network.
    stopTimers();
}

void TessavineSendEventHandler::adoptHandedOver(QueueLanes&& lanes, const RetryBackoff::State& backoff) {
    // Sorted as restored events are: before start, with the gate closed.
    queue_->adopt(std::move(lanes), gateOpen_, config_.eventList);
    // An outage does not end with a new "InitTracker".
    if (retryUnsent_ && backoff.notTaken > 0) backoff_.adopt(backoff);
    wakeWorker();
}

void TessavineSendEventHandler::requestStop(Clock::time_point deadline) {
    stopDeadline_ = deadline.time_since_epoch().count();
    stopRequested_ = true;
    wakeWorker();
}

void TessavineSendEventHandler::finishStop() {
    if (stopFinished_) return;
    stopFinished_ = true;
    const Clock::time_point deadline{Clock::duration(stopDeadline_.load())};
    {
        Base::MutexLock wakeLock(wakeMutex_);
        while (!workerDone_ && finished_.waitUntil(wakeMutex_, deadline)) {
        }
    }
    // A send still running now is cut short (and kept, if it never reached
    // the server); none starts any more.
    control_.cancel();
    if (worker_.joinable()) worker_.join();

    stopTimers();
    // What is still queued goes to the file, in its plain form; an empty
    // queue removes it.
    try {
        flushFinalBackup();
    } catch (...) {
        // Stopping must not throw (the destructor ends here): the file keeps the last save.
    }
}

bool TessavineSendEventHandler::workerFinished() const {
    Base::MutexLock lock(wakeMutex_);
    return workerDone_;
}

bool TessavineSendEventHandler::saveBackupAtProcessExit() {
    if (retired_) return false;
    // Not the handler lock: the worker, ended wherever it was, may hold it.
    // The queue's own lock is held only for a push or a pop. Should the
    // worker have ended before it read the file, the file is read here.
    return backup_->saveAtProcessExit(queue_, gateOpen_, config_.eventList, followsAnotherHandler_);
}

void TessavineSendEventHandler::stopTimers() {
    // Waits for a flush of this handler running on a pool thread.
    leaveSaveClock(this);
    if (auto timer = takeSendTimeoutTimer()) timer->stop();
    std::shared_ptr<Core::Timer> keeper;
    {
        Base::MutexLock lock(timeoutMutex_);
        keeper = std::move(sendTimeoutKeeper_);
    }
    if (keeper) keeper->stop();
}

void TessavineSendEventHandler::openGate() {
    gateOpen_ = true;
    // Exactly one caller gets the timer. Stopping waits for a running
    // callback, which may be this very call, so no handler lock is held here.
    if (auto timer = takeSendTimeoutTimer()) timer->stop();
    wakeWorker();
}

std::shared_ptr<Core::Timer> TessavineSendEventHandler::takeSendTimeoutTimer() {
    Base::MutexLock lock(timeoutMutex_);
    return std::exchange(sendTimeoutTimer_, nullptr);
}

void TessavineSendEventHandler::wakeWorker() {
    // Under the lock the worker tests and waits under, it is either before its
    // test (and will see the new state) or already waiting (and is woken). One
    // that is sending is not woken: it tests again before its next wait.
    bool waiting = false;
    {
        Base::MutexLock lock(wakeMutex_);
        waiting = workerWaiting_;
    }
    if (waiting) wakeUp_.notifyOne();
    // A windowed worker waiting for answers may have room for the new event.
    if (sendWindow_ > 1) control_.wake();
}

void TessavineSendEventHandler::route(QueuedEvent&& event) {
    std::shared_ptr<TessavineSendEventHandler> next;
    {
        Base::MutexLock lock(routeMutex_);
        if (!successor_) {
            queue_->push(std::move(event), gateOpen_, config_.eventList);
        } else {
            next = successor_;
        }
    }
    if (next) {
        next->route(std::move(event));
    } else {
        wakeWorker();
    }
}

void TessavineSendEventHandler::routePurchase(QueuedEvent&& event) {
    std::shared_ptr<TessavineSendEventHandler> next;
    {
        Base::MutexLock lock(routeMutex_);
        if (!successor_) {
            queue_->pushPurchase(std::move(event));
        } else {
            next = successor_;
        }
    }
    if (next) {
        next->routePurchase(std::move(event));
    } else {
        wakeWorker();
    }
}

void TessavineSendEventHandler::takeKept(QueuedEvent&& event) {
    std::shared_ptr<TessavineSendEventHandler> next;
    {
        Base::MutexLock lock(routeMutex_);
        if (!successor_) {
            queue_->pushToFront(std::move(event), gateOpen_, config_.eventList);
        } else {
            next = successor_;
        }
    }
    if (next) {
        next->takeKept(std::move(event));
    } else {
        wakeWorker();
    }
}

void TessavineSendEventHandler::keep(QueuedEvent&& event, Lane lane) {
    std::shared_ptr<TessavineSendEventHandler> next;
    {
        Base::MutexLock lock(routeMutex_);
        if (!successor_) {
            queue_->putBack(std::move(event), lane);
            return;
        }
        next = successor_;
    }
    next->takeKept(std::move(event));
}

bool TessavineSendEventHandler::canSendNow() const {
    return queue_->hasEvents(gateOpen_) && !backoff_.waiting();
}

void TessavineSendEventHandler::waitForWork() {
    // A host thread queueing an event wakes the worker; its call must not
    // wait for the start of the send before it returns.
    Platform::becomeBackgroundThread();
    Base::MutexLock wakeLock(wakeMutex_);
    if (stopRequested_ || retired_ || canSendNow()) return;
    workerWaiting_ = true;
    // Events wait only for the end of a back-off; otherwise nothing is due
    // until something wakes the worker.
    if (queue_->hasEvents(gateOpen_) && backoff_.waiting()) {
        wakeUp_.waitUntil(wakeMutex_, backoff_.retryAt());
    } else {
        wakeUp_.wait(wakeMutex_);
    }
    workerWaiting_ = false;
}

void TessavineSendEventHandler::restoreBackup(bool followsAnotherHandler) {
    try {
        // Restored events are sorted into lanes by the same rule as new ones.
        backup_->load(queue_, gateOpen_, config_.eventList, followsAnotherHandler);
    } catch (const std::exception& e) {
        // The folder could not be examined: nothing is restored, and saves
        // fail with their own line.
        Core::Logger::Log(std::string("Failed to parse backup file : ") + e.what(), true);
    } catch (...) {
        Core::Logger::Log("Failed to parse backup file", true);
    }
    {
        Base::MutexLock lock(wakeMutex_);
        backupRestored_ = true;
    }
    finished_.notifyAll();
}

void TessavineSendEventHandler::runWorker() {
    {
        Base::MutexLock handlerLock(mutex_);
        if (sendWindow_ <= 1 || !runWindowed()) {
            while (!stopRequested_ && !retired_) {
                if (canSendNow()) {
                    sendNext();
                    continue;
                }
                const Base::MutexUnlock waiting(mutex_);
                waitForWork();
            }
            // Handed over: the successor has the events. Stopping: what is
            // sendable goes now, within the limit.
            if (!retired_) drainForStop();
        }
    }
    {
        Base::MutexLock lock(wakeMutex_);
        workerDone_ = true;
    }
    finished_.notifyAll();
}

void TessavineSendEventHandler::drainForStop() {
    const Clock::time_point deadline{Clock::duration(stopDeadline_.load())};
    // A back-off running means the server was just not reached: the rest
    // waits in the backup file for the next start instead.
    while (Clock::now() < deadline && !backoff_.waiting() && queue_->hasEvents(gateOpen_)) {
        const std::optional<SendOutcome> outcome = sendNext();
        if (outcome && outcome->worthRetrying()) return;
    }
}

std::optional<SendOutcome> TessavineSendEventHandler::sendNext() {
    Lane lane = Lane::Ready;
    QueuedEvent event = queue_->pop(gateOpen_, lane);
    if (event.eventName.empty()) return std::nullopt;

    ++event.attempts;
    SendOutcome outcome = SendOutcome::Failed;
    {
        const Base::MutexUnlock sending(mutex_);
        outcome = sendOne(event);
    }

    try {
        if (settle(event, outcome)) keep(std::move(event), lane);
    } catch (...) {
        // Out of memory while keeping it: the event is lost, the worker goes on.
    }
    return outcome;
}

bool TessavineSendEventHandler::settle(QueuedEvent& event, const SendOutcome& outcome, bool mayEndBackoff) {
    if (outcome == SendOutcome::Delivered) {
        if (mayEndBackoff) backoff_.succeeded();
        return false;
    }
    if (!outcome.worthRetrying() || !retryUnsent_) return false;
    // A send a stop cut short before it reached the server was no try.
    if (outcome == SendOutcome::NotTaken && control_.cancelled()) --event.attempts;
    if (event.attempts >= kMostAttempts) {
        Core::Logger::Log(droppedAfterTriesLine(event.eventName, event.attempts));
        return false;
    }
    Core::Logger::Log(keptForRetryLine(backoff_.notTaken(Clock::now(), outcome.retryAfter)));
    return true;
}

bool TessavineSendEventHandler::runWindowed() {
    std::unique_ptr<Core::RequestWindow> made;
    try {
        made = std::make_unique<Core::RequestWindow>(control_, static_cast<std::size_t>(sendWindow_));
    } catch (...) {
        return false;  // no multi handle: one request at a time, on the plain path
    }
    Core::RequestWindow& window = *made;
    std::vector<std::optional<WindowEntry>> slots(window.size());
    // Not taken, or a barrier popped while others were in flight: put back
    // in start order once nothing is in flight, so that a retry never
    // overtakes an event that was ahead of it.
    std::vector<WindowEntry> held;
    bool barrierInFlight = false;
    // A send not taken while stopping: the rest waits for the next start.
    bool stopHalted = false;
    std::uint64_t order = 0;
    Clock::time_point lastNotTaken{};

    auto putBackHeld = [&] {
        std::sort(held.begin(), held.end(),
                  [](const WindowEntry& a, const WindowEntry& b) { return a.order > b.order; });
        for (WindowEntry& entry : held) {
            try {
                keep(std::move(entry.event), entry.lane);
            } catch (...) {
                // Out of memory while keeping it: the event is lost.
            }
        }
        held.clear();
    };
    auto startNext = [&]() -> bool {
        mutex_.assertHeld();  // called only below, under the handler lock
        const Clock::time_point deadline{Clock::duration(stopDeadline_.load())};
        if (retired_ || control_.cancelled() || !held.empty() || stopHalted || barrierInFlight ||
            window.full() || backoff_.waiting() || (stopRequested_ && Clock::now() >= deadline) ||
            !queue_->hasEvents(gateOpen_)) {
            return false;
        }
        WindowEntry entry{QueuedEvent(), Lane::Ready, order++, {}};
        entry.event = queue_->pop(gateOpen_, entry.lane);
        if (entry.event.eventName.empty()) return true;  // not an event: discarded
        const bool barrier = isSendBarrier(entry.event);
        if (barrier && window.inFlight() > 0) {
            held.push_back(std::move(entry));
            return false;
        }
        if (startInWindow(window, slots, std::move(entry))) barrierInFlight = barrier;
        return true;
    };

    for (;;) {
        while (startNext()) {
        }
        if (window.inFlight() == 0) {
            if (!held.empty()) {
                putBackHeld();
                continue;
            }
            if (stopRequested_ || retired_) break;
            {
                const Base::MutexUnlock waiting(mutex_);
                waitForWork();
            }
            continue;
        }
        // Back in time to start more once a back-off ends.
        Clock::time_point until = Clock::now() + std::chrono::seconds(1);
        if (backoff_.waiting()) until = std::min(until, backoff_.retryAt());
        std::vector<Core::RequestWindow::Finished> finished;
        {
            const Base::MutexUnlock waiting(mutex_);
            try {
                finished = window.wait(until);
            } catch (...) {
                // Out of memory collecting answers: waited again on the next pass.
            }
        }
        for (Core::RequestWindow::Finished& done : finished) {
            WindowEntry entry = std::move(*slots[done.slot]);
            slots[done.slot].reset();
            if (isSendBarrier(entry.event)) barrierInFlight = false;
            try {
                const SendOutcome outcome =
                    attributionOutcome(done.response.get(), done.reachedServer, done.transferCode);
                const bool kept = settle(entry.event, outcome, entry.startedAt >= lastNotTaken);
                if (outcome.worthRetrying()) {
                    lastNotTaken = Clock::now();
                    if (stopRequested_) stopHalted = true;
                }
                if (kept) held.push_back(std::move(entry));
            } catch (...) {
                // Out of memory while judging it: the event is lost, the worker goes on.
            }
        }
    }
    return true;
}

bool TessavineSendEventHandler::startInWindow(Core::RequestWindow& window,
                                              std::vector<std::optional<WindowEntry>>& slots,
                                              WindowEntry&& entry) {
    ++entry.event.attempts;
    try {
        std::shared_ptr<TessavineContext> snapshot = contextFor(entry.event);
        if (!snapshot) return false;  // the tracker is gone: the event is dropped
        const std::size_t slot = window.start(attributionRequestFor(std::move(snapshot), entry.event),
                                              kMostResponseBodyBytes);
        entry.startedAt = Clock::now();
        slots[slot] = std::move(entry);
        return true;
    } catch (...) {
        // Not sent, as a send that fails before the network: dropped.
        return false;
    }
}

std::shared_ptr<TessavineContext> TessavineSendEventHandler::contextFor(const QueuedEvent& event) const {
    const std::shared_ptr<SharedContext> context = queue_->context().lock();
    if (!context) return nullptr;
    auto snapshot = std::make_shared<TessavineContext>(context->snapshot());
    if (!event.account.empty()) snapshot->externalUserID = event.account;
    return snapshot;
}

SendOutcome TessavineSendEventHandler::sendOne(const QueuedEvent& event) noexcept {
    try {
        std::shared_ptr<TessavineContext> snapshot = contextFor(event);
        if (!snapshot) return SendOutcome::Failed;  // the tracker is gone: the event is dropped
        return send_(std::move(snapshot), event, control_);
    } catch (...) {
        // The event counts as not delivered; the worker goes on with the next.
        return SendOutcome::Failed;
    }
}

}  // namespace VORA::Tracker
