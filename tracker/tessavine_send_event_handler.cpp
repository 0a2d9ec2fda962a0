#include "tracker/tessavine_send_event_handler.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/http/request_window.h"
#include "core/timer.h"
#include "platform/background_thread.h"
#include "tracker/attribution_sender.h"
#include "tracker/store/backup_entry.h"
#include "tracker/send_window.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_send_event.h"
#include "vora/core/logger.h"
#include "vora/core/string_util.h"

namespace VORA::Tracker {
namespace {

// The host's thread printed the attributes once, when the event was queued;
// the worker splices those texts into the request.
SendOutcome sendWithTessavineSendEvent(std::shared_ptr<const TessavineContext> context,
                                       const QueuedEvent& event, Core::RequestControl& control) {
    if (event.revenue) {
        return TessavineSendRevenueEvent(std::move(context)).send(event.eventName, *event.revenue, &control);
    }
    return TessavineSendEvent(std::move(context)).send(event, &control);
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

TessavineSendEventHandler::TessavineSendEventHandler(
    std::weak_ptr<SharedContext> context, const std::map<std::string, std::string>& settings)
    : TessavineSendEventHandler(std::move(context), settings, Environment()) {}

TessavineSendEventHandler::TessavineSendEventHandler(
    std::weak_ptr<SharedContext> context, const std::map<std::string, std::string>& settings,
    Environment environment)
    : consent_(environment.consent),
      queue_(std::make_shared<TessavineAtomicQueue>(std::move(context))),
      config_(parseDeferConfig(settings)),
      retryUnsent_(retryUnsentSetting(settings)),
      purchaseOnWorker_(purchaseOnWorkerSetting(settings)),
      sendWindow_(environment.send ? 1 : sendWindowSetting(settings)),
      backoff_(environment.longestRetryWait),
      send_(environment.send ? std::move(environment.send) : SendFunction(sendWithTessavineSendEvent)),
      store_(EventStore::forFolder(environment.backupFolder)) {
    queue_->setScope(config_.scope);
    queue_->setQueueMax(config_.queueMax);
    // Bounded at the door: a burst the gate holds never overshoots.
    queue_->setByteLimit(EventStore::kMaxHeldBytes);
    if (config_.queueMax > 0) queue_->installQueueLimit();

    // The store reads the folder on its own thread; the worker waits for
    // that before its first send, so saved events go first.
    store_->attach(&sink_, queue_->context());
    // std::system_error (resource unavailable) when no thread can be made.
    try {
        worker_ = std::thread([this] {
            store_->waitForFirstRestore();
            runWorker();
        });
    } catch (...) {
        store_->detach(&sink_);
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
    const std::shared_ptr<SharedContext> context = queue_->context().lock();
    queueEventAs(context ? context->account() : std::string(), eventName, customAttributes, extraGoalAttributes);
}

void TessavineSendEventHandler::queueEventAs(const std::string& account, const std::string& eventName,
                                             const Core::JsonValue& customAttributes,
                                             const Core::JsonValue& extraGoalAttributes) {
    if (consent_ == Consent::Denied) return;
    // Rendering throws for text that is not UTF-8: such an event could be
    // neither sent nor saved, so it is refused here, before it is queued.
    QueuedEvent event = makeQueuedEvent(nowMilliseconds(), eventName, customAttributes, extraGoalAttributes);
    event.account = account;
    route(kept(std::move(event)));
}

EventRef TessavineSendEventHandler::kept(QueuedEvent&& event) {
    event.backupSize = backupEntrySize(event);
    event.storeId = store_->nextId();
    EventRef shared = std::make_shared<const QueuedEvent>(std::move(event));
    store_->keep(shared);
    return shared;
}

void TessavineSendEventHandler::forgetDropped(const DroppedEvents& dropped) {
    if (dropped.empty()) return;
    for (const EventRef& event : dropped) store_->forget(event->storeId);
    // Said at most once a second, with how many went since.
    droppedSinceReport_ += dropped.size();
    const std::int64_t now = nowMilliseconds();
    std::int64_t last = lastDropReport_.load();
    if (now - last < 1000 || !lastDropReport_.compare_exchange_strong(last, now)) return;
    const std::size_t count = droppedSinceReport_.exchange(0);
    Core::Logger::Log("[Analytics][Tessavine] backup limit of " + std::to_string(EventStore::kMaxPlainFileSize) +
                          " bytes reached: " + std::to_string(count) + " oldest event" + (count == 1 ? "" : "s") +
                          " dropped",
                      true);
}

void TessavineSendEventHandler::settled(const QueuedEvent& event) {
    if (event.storeId != 0) store_->remove(event.storeId);
}

void TessavineSendEventHandler::restoreSaved(std::vector<EventRef>&& events) {
    // A chunk at a time from the newest (each goes in front of the last),
    // the route lock let go in between: a host call queueing meanwhile waits
    // for one chunk at most, never for a whole file of events.
    std::vector<EventRef> chunk;
    while (!events.empty()) {
        letRouteCallersIn();
        std::shared_ptr<TessavineSendEventHandler> next;
        {
            Base::MutexLock lock(routeMutex_);
            if (consent_ == Consent::Denied) {
                return;  // the store erases them
            } else if (!successor_) {
                const std::size_t begin =
                    events.size() > TessavineAtomicQueue::kRestoreChunk ? events.size() - TessavineAtomicQueue::kRestoreChunk : 0;
                chunk.assign(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(begin)),
                             std::make_move_iterator(events.end()));
                events.resize(begin);
                forgetDropped(queue_->restoreEvents(std::move(chunk), gateOpen_, config_.eventList));
            } else {
                next = successor_;
            }
        }
        if (next) {
            next->restoreSaved(std::move(events));
            return;
        }
    }
    wakeWorker();
}

void TessavineSendEventHandler::onSignIn() {
    if (!gateOpen_ && config_.gate == SIGNIN) openGate();
}

bool TessavineSendEventHandler::closeGate() { return gateOpen_.exchange(false); }

void TessavineSendEventHandler::waitForBackupRestore() { store_->waitForFirstRestore(); }

void TessavineSendEventHandler::flushBackup() { store_->flush(); }

bool TessavineSendEventHandler::keepPurchase(const std::string& eventName,
                                             const TessavineRevenueData& revenue,
                                             RetryBackoff::Clock::duration retryAfter) {
    if (!retryUnsent_ || consent_ == Consent::Denied) return false;
    QueuedEvent event;
    event.timestamp = nowMilliseconds();
    event.eventName = eventName;
    event.revenue = std::make_shared<const TessavineRevenueData>(revenue);
    // Bought by whoever was signed in at the purchase, whoever is later.
    if (const auto context = queue_->context().lock()) event.account = context->account();
    event.attempts = 1;  // the one on the host's thread
    Core::Logger::Log(keptForRetryLine(backoff_.notTaken(Clock::now(), retryAfter)));
    route(kept(std::move(event)));
    return true;
}

bool TessavineSendEventHandler::holdPurchase(const std::string& eventName, const TessavineRevenueData& revenue) {
    if (consent_ == Consent::Denied) {
        Core::Logger::Log(purchaseNotSentLine(eventName), true);
        return false;
    }
    queuePurchase(eventName, revenue);
    return true;
}

void TessavineSendEventHandler::queuePurchase(const std::string& eventName,
                                              const TessavineRevenueData& revenue) {
    const Consent consent = consent_;
    if (consent == Consent::Denied) {
        Core::Logger::Log(purchaseNotSentLine(eventName), true);
        return;
    }
    if (consent == Consent::Pending) Core::Logger::Log(purchaseHeldLine(eventName), true);
    QueuedEvent event;
    event.timestamp = nowMilliseconds();
    event.eventName = eventName;
    event.revenue = std::make_shared<const TessavineRevenueData>(revenue);
    // Bought by whoever was signed in at the purchase, whoever is later.
    if (const auto context = queue_->context().lock()) event.account = context->account();
    routePurchase(kept(std::move(event)));
}

std::size_t TessavineSendEventHandler::setConsent(Consent consent) {
    consent_ = consent;
    if (consent != Consent::Denied) {
        wakeWorker();
        return 0;
    }
    QueueLanes lanes;
    {
        // No event leaves or enters the queue meanwhile.
        Base::MutexLock handlerLock(mutex_);
        Base::MutexLock routeLock(routeMutex_);
        lanes = queue_->takeAll();
    }
    return lanes.deferred.size() + lanes.ready.size() + lanes.purchases.size();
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
    // The successor took the store's restores when it was made; one under
    // way into this handler goes on to it. Not under this handler's locks:
    // a restore holds the store's sink lock while it takes the route.
    store_->detach(&sink_);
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
    forgetDropped(queue_->adopt(std::move(lanes), gateOpen_, config_.eventList));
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
    // What is still queued is in the store, which folds it into the plain
    // file when its last handler has gone.
    store_->detach(&sink_);
}

bool TessavineSendEventHandler::workerFinished() const {
    Base::MutexLock lock(wakeMutex_);
    return workerDone_;
}

bool TessavineSendEventHandler::saveBackupAtProcessExit() { return store_->writeAtProcessExit(); }

void TessavineSendEventHandler::stopTimers() {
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

void TessavineSendEventHandler::wakeWorker(bool forEvent) {
    // Under the lock the worker tests and waits under, it is either before its
    // test (and will see the new state) or already waiting (and is woken). One
    // that is sending is not woken: it tests again before its next wait. One
    // that waits for the end of a back-off has nothing to do with a new event
    // before then.
    bool waiting = false;
    bool backingOff = false;
    {
        Base::MutexLock lock(wakeMutex_);
        waiting = workerWaiting_ && !(forEvent && (workerBacksOff_ || workerLooks_));
        backingOff = forEvent && workerBacksOff_;
    }
    if (waiting) wakeUp_.notifyOne();
    // A windowed worker waiting for answers may have room for the new event.
    if (sendWindow_ > 1 && !backingOff && !(forEvent && backoff_.waiting())) control_.wake();
}

TessavineSendEventHandler::RouteCaller::RouteCaller(std::atomic<int>& callers) : callers(callers) {
    callers.fetch_add(1, std::memory_order_acq_rel);
}

TessavineSendEventHandler::RouteCaller::~RouteCaller() { callers.fetch_sub(1, std::memory_order_acq_rel); }

void TessavineSendEventHandler::letRouteCallersIn() {
    // Bounded, so that a host queueing without a pause cannot hold a
    // restore up for long either.
    const auto until = std::chrono::steady_clock::now() + kRouteCallerPatience;
    while (routeCallers_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

void TessavineSendEventHandler::route(EventRef event) {
    std::shared_ptr<TessavineSendEventHandler> next;
    Lane lane = Lane::Ready;
    {
        const RouteCaller caller(routeCallers_);
        Base::MutexLock lock(routeMutex_);
        if (!successor_) {
            forgetDropped(queue_->push(std::move(event), gateOpen_, config_.eventList, &lane));
        } else {
            next = successor_;
        }
    }
    if (next) {
        next->route(std::move(event));
        return;
    }
    // Woken only when it can act on the event: not for one the gate holds
    // (opening the gate wakes it; read after the push, so an opening
    // meanwhile is seen), nor while it waits for a back-off to end. A host
    // call then costs no system call.
    if (lane == Lane::Deferred && !gateOpen_) return;
    wakeWorker(true);
}

void TessavineSendEventHandler::routePurchase(EventRef event) {
    std::shared_ptr<TessavineSendEventHandler> next;
    {
        const RouteCaller caller(routeCallers_);
        Base::MutexLock lock(routeMutex_);
        if (!successor_) {
            forgetDropped(queue_->pushPurchase(std::move(event)));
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
            forgetDropped(queue_->pushToFront(std::make_shared<const QueuedEvent>(std::move(event)), gateOpen_,
                                              config_.eventList));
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
    if (event.storeId != 0) store_->noteAccount(event.storeId, event.account);
    std::shared_ptr<TessavineSendEventHandler> next;
    {
        Base::MutexLock lock(routeMutex_);
        if (!successor_) {
            forgetDropped(queue_->putBack(std::move(event), lane));
            return;
        }
        next = successor_;
    }
    next->takeKept(std::move(event));
}

bool TessavineSendEventHandler::sendAllowed() const {
    return consent_ == Consent::Granted && store_->firstRestoreSettled();
}

bool TessavineSendEventHandler::canSendNow() const {
    return sendAllowed() && queue_->hasEvents(gateOpen_) && !backoff_.waiting();
}

void TessavineSendEventHandler::waitForWork() {
    // A host thread queueing an event wakes the worker; its call must not
    // wait for the start of the send before it returns.
    Platform::becomeBackgroundThread();
    // Consent given a moment ago: the store reads the folder now, and saved
    // events go before those held meanwhile.
    if (consent_ == Consent::Granted && !store_->firstRestoreSettled()) {
        store_->waitForFirstRestore();
        return;
    }
    Base::MutexLock wakeLock(wakeMutex_);
    if (stopRequested_ || retired_ || canSendNow()) return;
    workerWaiting_ = true;
    // During a back-off nothing is sent before it ends, whatever is queued
    // meanwhile (which wakes nobody). A worker that sent a moment ago looks
    // again every millisecond for a while, unwoken, so that a game queueing
    // at its pace costs its thread no system call; then nothing is due until
    // something wakes the worker.
    const Clock::time_point now = Clock::now();
    // Asked once: a back-off that ended since canSendNow() leaves nothing to
    // wait for.
    const bool backingOff = backoff_.waiting();
    if (!backingOff && sendAllowed() && queue_->hasEvents(gateOpen_)) {
        workerWaiting_ = false;
        return;
    }
    if (backingOff) {
        workerBacksOff_ = true;
        wakeUp_.waitUntil(wakeMutex_, backoff_.retryAt());
        workerBacksOff_ = false;
    } else if (now < lastSent_ + kLookingSpell) {
        workerLooks_ = true;
        wakeUp_.waitUntil(wakeMutex_, now + kLookingPeriod);
        workerLooks_ = false;
    } else {
        wakeUp_.wait(wakeMutex_);
    }
    workerWaiting_ = false;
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
    while (Clock::now() < deadline && sendAllowed() && !backoff_.waiting() && queue_->hasEvents(gateOpen_)) {
        const std::optional<SendOutcome> outcome = sendNext();
        if (outcome && outcome->worthRetrying()) return;
    }
}

std::optional<SendOutcome> TessavineSendEventHandler::sendNext() {
    Lane lane = Lane::Ready;
    QueuedEvent event = queue_->pop(gateOpen_, lane);
    if (event.eventName.empty()) {
        settled(event);  // not an event: never sent
        return std::nullopt;
    }

    ++event.attempts;
    SendOutcome outcome = SendOutcome::Failed;
    {
        const Base::MutexUnlock sending(mutex_);
        outcome = sendOne(event);
    }
    lastSent_ = Clock::now();

    try {
        if (settle(event, outcome)) {
            keep(std::move(event), lane);
        } else {
            settled(event);
        }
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

// The worker with more than one request in flight: the window, what is in
// it, and what waits to go back to the queue. Used only by the worker, under
// the handler lock but while it waits.
class TessavineSendEventHandler::WindowRun {
public:
    WindowRun(TessavineSendEventHandler& handler, Core::RequestWindow& window)
        : handler_(handler), window_(window), slots_(window.size()) {}

    // Starts what may start, then waits for answers, or for work when none
    // is in flight, and settles what came back. False once the worker ends.
    // Called under the handler lock, which the analysis cannot tell is
    // handler_'s own: it is asserted.
    bool pass() {
        handler_.mutex_.assertHeld();
        while (startNext()) {
        }
        if (window_.inFlight() == 0) {
            if (!held_.empty()) {
                putBackHeld();
                return true;
            }
            if (handler_.stopRequested_ || handler_.retired_) return false;
            const Base::MutexUnlock waiting(handler_.mutex_);
            handler_.waitForWork();
            return true;
        }
        settle(waitForAnswers());
        return true;
    }

private:
    using Finished = Core::RequestWindow::Finished;

    bool mayStart() const REQUIRES(handler_.mutex_) {
        const Clock::time_point deadline{Clock::duration(handler_.stopDeadline_.load())};
        return !handler_.retired_ && !handler_.control_.cancelled() && held_.empty() && !stopHalted_ &&
               !barrierInFlight_ && !window_.full() && handler_.sendAllowed() && !handler_.backoff_.waiting() &&
               !(handler_.stopRequested_ && Clock::now() >= deadline) &&
               handler_.queue_->hasEvents(handler_.gateOpen_);
    }

    // Takes the next event and starts it; false when nothing more can start
    // now.
    bool startNext() REQUIRES(handler_.mutex_) {
        if (!mayStart()) return false;
        WindowEntry entry{QueuedEvent(), Lane::Ready, order_++, {}};
        entry.event = handler_.queue_->pop(handler_.gateOpen_, entry.lane);
        if (entry.event.eventName.empty()) {
            handler_.settled(entry.event);  // not an event: discarded
            return true;
        }
        // A barrier (a sign-in or sign-out) goes alone.
        const bool barrier = isSendBarrier(entry.event);
        if (barrier && window_.inFlight() > 0) {
            held_.push_back(std::move(entry));
            return false;
        }
        const std::uint64_t id = entry.event.storeId;
        if (handler_.startInWindow(window_, slots_, std::move(entry))) {
            barrierInFlight_ = barrier;
        } else if (id != 0) {
            handler_.store_->remove(id);  // dropped
        }
        return true;
    }

    std::vector<Finished> waitForAnswers() REQUIRES(handler_.mutex_) {
        // Back in time to start more once a back-off ends.
        Clock::time_point until = Clock::now() + std::chrono::seconds(1);
        if (handler_.backoff_.waiting()) until = std::min(until, handler_.backoff_.retryAt());
        const Base::MutexUnlock waiting(handler_.mutex_);
        try {
            return window_.wait(until);
        } catch (...) {
            return {};  // out of memory collecting answers: waited again on the next pass
        }
    }

    void settle(std::vector<Finished>&& finished) REQUIRES(handler_.mutex_) {
        if (!finished.empty()) handler_.lastSent_ = Clock::now();
        for (Finished& done : finished) {
            WindowEntry entry = std::move(*slots_[done.slot]);
            slots_[done.slot].reset();
            if (isSendBarrier(entry.event)) barrierInFlight_ = false;
            try {
                const SendOutcome outcome =
                    attributionOutcome(done.response.get(), done.reachedServer, done.transferCode);
                // A delivery that started before the last send not taken says
                // nothing of the server since.
                const bool kept = handler_.settle(entry.event, outcome, entry.startedAt >= lastNotTaken_);
                if (outcome.worthRetrying()) {
                    lastNotTaken_ = Clock::now();
                    if (handler_.stopRequested_) stopHalted_ = true;
                }
                if (kept) {
                    held_.push_back(std::move(entry));
                } else {
                    handler_.settled(entry.event);
                }
            } catch (...) {
                // Out of memory while judging it: the event is lost, the worker goes on.
            }
        }
    }

    // Back to the queue in start order, once nothing is in flight, so that
    // a retry never overtakes an event that was ahead of it.
    void putBackHeld() {
        std::sort(held_.begin(), held_.end(),
                  [](const WindowEntry& a, const WindowEntry& b) { return a.order > b.order; });
        for (WindowEntry& entry : held_) {
            try {
                handler_.keep(std::move(entry.event), entry.lane);
            } catch (...) {
                // Out of memory while keeping it: the event is lost.
            }
        }
        held_.clear();
    }

    TessavineSendEventHandler& handler_;
    Core::RequestWindow& window_;
    std::vector<std::optional<WindowEntry>> slots_;
    // Not taken, or a barrier popped while others were in flight.
    std::vector<WindowEntry> held_;
    bool barrierInFlight_ = false;
    // A send not taken while stopping: the rest waits for the next start.
    bool stopHalted_ = false;
    std::uint64_t order_ = 0;
    Clock::time_point lastNotTaken_{};
};

bool TessavineSendEventHandler::runWindowed() {
    std::unique_ptr<Core::RequestWindow> window;
    try {
        window = std::make_unique<Core::RequestWindow>(control_, static_cast<std::size_t>(sendWindow_));
    } catch (...) {
        return false;  // no multi handle: one request at a time, on the plain path
    }
    WindowRun run(*this, *window);
    while (run.pass()) {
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

std::shared_ptr<TessavineContext> TessavineSendEventHandler::contextFor(QueuedEvent& event) const {
    const std::shared_ptr<SharedContext> context = queue_->context().lock();
    if (!context) return nullptr;
    auto snapshot = std::make_shared<TessavineContext>(context->snapshot());
    if (!event.account.empty()) {
        snapshot->externalUserID = event.account;
    } else {
        // Queued while nobody was signed in: it goes as the account of its
        // first send, and stays that account's should it be sent again.
        event.account = snapshot->externalUserID;
    }
    return snapshot;
}

SendOutcome TessavineSendEventHandler::sendOne(QueuedEvent& event) noexcept {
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
