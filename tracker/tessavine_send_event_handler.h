// Holds ordinary events behind the deferral gate, queues them for the worker
// that sends them, and keeps unsent ones in the backup file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "core/http/request_control.h"
#include "core/json_value.h"
#include "tracker/consent.h"
#include "tracker/store/event_store.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/defer_config.h"
#include "tracker/queued_event.h"
#include "tracker/retry_backoff.h"
#include "tracker/send_outcome.h"
#include "tracker/tessavine_context.h"
#include "tracker/tessavine_revenue_data.h"

namespace VORA::Core {
class RequestWindow;
class Timer;
}

namespace VORA::Tracker {

class TessavineSendEventHandler {
public:
    using Clock = std::chrono::steady_clock;
    // At unload the worker gets this long to send what is sendable; what is
    // still queued then goes to the backup file.
    static constexpr Clock::duration kStopDrainLimit = std::chrono::seconds(2);

    // Sends one event with the context of the moment. Runs on the worker;
    // `control` lets the handler cut the exchange short when it stops.
    using SendFunction = std::function<SendOutcome(std::shared_ptr<const TessavineContext> context,
                                                   const QueuedEvent& event, Core::RequestControl& control)>;

    // What the handler talks to; the defaults are the real sender and the
    // library's own folder.
    struct Environment {
        // empty: TessavineSendEvent. A send of its own sends one event at a
        // time, whatever "SendWindow" says.
        SendFunction send;
        std::optional<std::filesystem::path> backupFolder;  // unset: the library's folder
        // The longest wait after a send that was not taken; shorter only in
        // tests that cannot wait minutes.
        RetryBackoff::Clock::duration longestRetryWait = RetryBackoff::kLongestWait;
        // The player's choice at the start; setConsent changes it.
        Consent consent = Consent::Granted;
    };

    // Joins the store of its folder, which hands it what earlier runs left,
    // and starts the worker.
    TessavineSendEventHandler(std::weak_ptr<SharedContext> context,
                              const std::map<std::string, std::string>& settings);
    TessavineSendEventHandler(std::weak_ptr<SharedContext> context,
                              const std::map<std::string, std::string>& settings,
                              Environment environment);
    // Stops as stop() does, if nothing has stopped it yet.
    ~TessavineSendEventHandler();
    TessavineSendEventHandler(const TessavineSendEventHandler&) = delete;
    TessavineSendEventHandler& operator=(const TessavineSendEventHandler&) = delete;

    void start();
    // Stamps and queues one event. An attribute holding text that is not
    // UTF-8 throws nlohmann-json's type error and nothing is queued. Once
    // this handler has been replaced, the event goes to its successor.
    // The event goes as the account signed in now, whoever is signed in
    // when it is sent; queued while nobody is, it goes as the account of
    // that moment.
    void queueEvent(const std::string& eventName, const Core::JsonValue& customAttributes,
                    const Core::JsonValue& extraGoalAttributes);
    // The same as `account` (the sign-out event: the account signing out).
    void queueEventAs(const std::string& account, const std::string& eventName,
                      const Core::JsonValue& customAttributes, const Core::JsonValue& extraGoalAttributes);
    void onSignIn();
    // The store reads the folder before the worker's first send; this
    // returns once it has (whether or not anything was restored).
    void waitForBackupRestore();
    // Returns whether the gate was open.
    bool closeGate();
    // Writes what the store has not written yet and flushes it to the
    // device; the store does it on its own within moments.
    void flushBackup();
    // At process exit, from the only thread left: what the store's writer
    // had not written yet goes to its log; nothing is waited for.
    bool saveBackupAtProcessExit();

    // A purchase the server did not take, posted on the host's thread:
    // queued to be sent again (and saved meanwhile), unless "RetryUnsent" is
    // "OFF". Returns whether it was kept.
    // `retryAfter`: what the server asked to wait, if it did.
    bool keepPurchase(const std::string& eventName, const TessavineRevenueData& revenue,
                      RetryBackoff::Clock::duration retryAfter = {});
    // "PurchaseOnWorker" "ON": the worker sends purchases, ahead of every
    // other event and whatever the gate; the host's thread only queues them.
    bool purchaseOnWorker() const { return purchaseOnWorker_; }
    void queuePurchase(const std::string& eventName, const TessavineRevenueData& revenue);
    // PENDING: nothing is sent, and what is queued waits. GRANTED: the worker
    // sends it, in order. DENIED: nothing is queued from now on and what is
    // queued is dropped; returns how many events that was. The store is the
    // caller's to change: it keeps, holds or erases what this queues.
    std::size_t setConsent(Consent consent);
    Consent consent() const { return consent_; }
    // A purchase posted on the host's thread while consent is pending: held
    // as the worker's, not sent. False (and a line) when consent is denied.
    bool holdPurchase(const std::string& eventName, const TessavineRevenueData& revenue);

    // A send outside the worker (a purchase) was delivered: the server is
    // back, so waiting before the next attempt ends.
    void noteDelivered();

    // Replaces this handler by `successor` without waiting for the network:
    // every queued event goes to the successor, sorted into its lanes by its
    // own rule, oldest first, and so does what reaches this handler later (a
    // send of its worker that was not taken, an event queued through an old
    // reference). A send the worker is making is cut short and the worker
    // ends; this handler never writes the backup file again. Call before the
    // successor is started.
    void handOverTo(const std::shared_ptr<TessavineSendEventHandler>& successor);

    // Unloading, in two steps so that several handlers share one limit: the
    // worker sends what is sendable until `deadline` (stopping at the first
    // send that is not taken), then finishStop cancels a send still running,
    // joins the worker, stops the timers and writes what is still queued to
    // the store (unless the events were handed over).
    void requestStop(Clock::time_point deadline);
    void finishStop();
    // Whether the worker has ended (a handed-over handler may then go).
    bool workerFinished() const;

    bool isGateOpen() const { return gateOpen_; }
    // Requests the worker may have in flight at once ("SendWindow").
    int sendWindow() const { return sendWindow_; }
    bool retryUnsent() const { return retryUnsent_; }
    const std::shared_ptr<TessavineAtomicQueue>& queue() const { return queue_; }
    const std::shared_ptr<EventStore>& store() const { return store_; }

private:
    // Where the store hands restored events.
    struct StoreSink : EventStore::Sink {
        explicit StoreSink(TessavineSendEventHandler& handler) : handler(handler) {}
        void restore(std::vector<EventRef>&& events) override { handler.restoreSaved(std::move(events)); }
        TessavineSendEventHandler& handler;
    };

    void openGate();
    // `forEvent`: for an event just queued, which a back-off holds anyway.
    void wakeWorker(bool forEvent = false) EXCLUDES(wakeMutex_);
    void restoreSaved(std::vector<EventRef>&& events) EXCLUDES(routeMutex_);
    // Counts a host thread in routeCallers_ while it queues.
    struct RouteCaller {
        explicit RouteCaller(std::atomic<int>& callers);
        ~RouteCaller();
        std::atomic<int>& callers;
    };
    // Waits, a short while at most, for the host threads queueing now.
    void letRouteCallersIn() EXCLUDES(routeMutex_);
    static constexpr std::chrono::milliseconds kRouteCallerPatience{20};
    // Numbers the event for the store and hands it over.
    EventRef kept(QueuedEvent&& event);
    // Events the queue let go at its bounds leave the store too.
    void forgetDropped(const DroppedEvents& dropped);
    // The event is done with: the store lets it go at once.
    void settled(const QueuedEvent& event);
    void runWorker() EXCLUDES(mutex_);
    bool canSendNow() const;
    // Consent given, and saved events read first.
    bool sendAllowed() const;
    void waitForWork() EXCLUDES(mutex_, wakeMutex_);
    void drainForStop() REQUIRES(mutex_);
    // Pops and sends the next event, giving the handler lock up while it
    // sends; nullopt when it had no name.
    std::optional<SendOutcome> sendNext() REQUIRES(mutex_);
    SendOutcome sendOne(QueuedEvent& event) noexcept;
    // The context an event is sent with: the tracker's, as the account it
    // was queued under (one queued while nobody was signed in takes the
    // account of now, and keeps it); null once the tracker is gone.
    std::shared_ptr<TessavineContext> contextFor(QueuedEvent& event) const;
    // After a send: true when the event is to be kept for another try (the
    // back-off and the log already know); false when it is done with.
    // `mayEndBackoff` false for a delivery that started before the last
    // send that was not taken: it says nothing of the server since.
    bool settle(QueuedEvent& event, const SendOutcome& outcome, bool mayEndBackoff = true) REQUIRES(mutex_);

    // The worker with more than one request in flight.
    struct WindowEntry {
        QueuedEvent event;
        Lane lane;
        std::uint64_t order;  // start order
        Clock::time_point startedAt{};
    };
    // False, at once, when the window cannot be made: the plain worker runs.
    // Gives the handler lock up while it waits.
    bool runWindowed() REQUIRES(mutex_);
    class WindowRun;
    // False when it cannot be sent (no context, no request): it is dropped.
    bool startInWindow(Core::RequestWindow& window, std::vector<std::optional<WindowEntry>>& slots,
                       WindowEntry&& entry) REQUIRES(mutex_);
    void keep(QueuedEvent&& event, Lane lane) EXCLUDES(routeMutex_);
    void takeKept(QueuedEvent&& event) EXCLUDES(routeMutex_);
    void route(EventRef event) EXCLUDES(routeMutex_);
    void routePurchase(EventRef event) EXCLUDES(routeMutex_);
    void adoptHandedOver(QueueLanes&& lanes, const RetryBackoff::State& backoff);
    void stopTimers() EXCLUDES(timeoutMutex_);
    std::shared_ptr<Core::Timer> takeSendTimeoutTimer() EXCLUDES(timeoutMutex_);

    std::atomic<bool> gateOpen_{false};
    std::atomic<Consent> consent_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<Clock::rep> stopDeadline_{0};
    // Set once the events have been handed over: the worker ends, nothing
    // is written to the backup file any more.
    std::atomic<bool> retired_{false};
    // The handler lock: held by the worker except while it waits or sends,
    // and by a hand-over, so no event leaves the queue while it changes
    // hands. It guards no member. The first lock of the pipeline; an older
    // handler's (handing over) comes before a newer one's.
    Base::Mutex mutex_ ACQUIRED_BEFORE(routeMutex_);
    // The worker waits under this lock, not the handler lock, so a host thread
    // waking it never waits for the worker's pass. A handing-over
    // handler wakes its successor with both of its own locks held.
    mutable Base::Mutex wakeMutex_ ACQUIRED_AFTER(routeMutex_);
    Base::CondVar wakeUp_;
    Base::CondVar finished_;
    bool workerDone_ GUARDED_BY(wakeMutex_) = false;
    bool workerWaiting_ GUARDED_BY(wakeMutex_) = false;  // only a waiting worker is notified
    bool workerBacksOff_ GUARDED_BY(wakeMutex_) = false;  // ... and it waits for a back-off to end
    bool workerLooks_ GUARDED_BY(wakeMutex_) = false;     // ... or looks again in a moment on its own
    // The worker's: when its last send ended. For kLookingSpell after it, it
    // looks at the queue every kLookingPeriod instead of sleeping for good.
    Clock::time_point lastSent_{};
    static constexpr Clock::duration kLookingSpell = std::chrono::milliseconds(100);
    static constexpr Clock::duration kLookingPeriod = std::chrono::milliseconds(1);
    bool stopFinished_ = false;  // the thread that stops the handler only
    std::shared_ptr<TessavineAtomicQueue> queue_;
    DeferConfig config_;
    const bool retryUnsent_;
    const bool purchaseOnWorker_;
    const int sendWindow_;
    RetryBackoff backoff_;
    Core::RequestControl control_;  // the worker's sends
    SendFunction send_;
    // Shared with every handler of the folder; the last to go closes it.
    std::shared_ptr<EventStore> store_;
    StoreSink sink_{*this};
    // Every event entering the queue passes this lock, so that one reaching
    // a replaced handler goes on to its successor. Taken before the queue's.
    Base::Mutex routeMutex_;
    // Where events go once this handler has been replaced.
    std::shared_ptr<TessavineSendEventHandler> successor_ GUARDED_BY(routeMutex_);
    // Host threads queueing through the route lock now. A restore lets them
    // in between its chunks: the lock is not fair, and a host thread woken
    // by its release would otherwise lose it to the next chunk, chunk after
    // chunk.
    std::atomic<int> routeCallers_{0};
    Base::Mutex timeoutMutex_;  // guards only the two pointers below, never held with another lock
    std::shared_ptr<Core::Timer> sendTimeoutTimer_ GUARDED_BY(timeoutMutex_);
    // The same timer, kept until destruction: a callback that has already
    // taken it out of the slot may still be running, and the destructor must
    // wait for it.
    std::shared_ptr<Core::Timer> sendTimeoutKeeper_ GUARDED_BY(timeoutMutex_);
    // Events the bounds let go, and when that was last said.
    std::atomic<std::size_t> droppedSinceReport_{0};
    std::atomic<std::int64_t> lastDropReport_{0};
    std::thread worker_;
};

}  // namespace VORA::Tracker
