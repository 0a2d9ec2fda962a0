#include "tracker/tessavine_tracker.h"

#include <atomic>
#include <utility>

#include "core/uuid.h"
#include "tracker/consent_file.h"
#include "tracker/tessavine_send_event.h"
#include "tracker/store/event_store.h"
#include "tracker/tessavine_send_event_handler.h"
#include "vora/core/logger.h"
#include "vora/platform/file_system.h"

namespace VORA::Tracker {
namespace {

// Both constant-initialised and trivially destructible: destroyInstance,
// called from the plug-in's unload sequence, decides when the facade goes.
Base::Mutex instanceMutex;
// Written under instanceMutex; the process-exit save reads it without: a
// host thread ended inside a command may hold that lock for ever.
std::atomic<TessavineTracker*> current{nullptr};

// Replaced handlers whose worker may still be ending, at most.
constexpr std::size_t kMostRetiredHandlers = 4;

// The folder of the backup, which the choice is kept beside.
std::filesystem::path consentFolder() { return Platform::FileSystem::bundlePath(); }

}  // namespace

std::string deriveDeviceUUID(const std::string& did) {
    using Core::UUID;
    static const UUID product =
        UUID::fromName(UUID::fromString("6ba7b811-9dad-11d1-80b4-00c04fd430c8"), "VoraSDK");
    return UUID::fromName(product, did).toString();
}

TessavineTracker& TessavineTracker::instance() {
    Base::MutexLock lock(instanceMutex);
    if (current.load() == nullptr) current = new TessavineTracker;
    return *current.load();
}

void TessavineTracker::destroyInstance() {
    TessavineTracker* tracker;
    {
        Base::MutexLock lock(instanceMutex);
        tracker = current.exchange(nullptr);
    }
    delete tracker;
}

bool TessavineTracker::saveBackupAtProcessExit() noexcept {
    try {
        // No lock a host command holds is waited for or even needed here:
        // every other thread has ended, some perhaps inside a command.
        TessavineTracker* tracker = current.load();
        if (tracker == nullptr) return true;
        // A plain pointer: the handler is never released from here.
        TessavineSendEventHandler* handler = tracker->currentHandler_.load();
        return handler == nullptr || handler->saveBackupAtProcessExit();
    } catch (...) {
        return false;
    }
}

void TessavineTracker::flushAtExit() noexcept {
    try {
        TessavineTracker* tracker = current.load();
        if (tracker == nullptr) return;
        if (TessavineSendEventHandler* handler = tracker->currentHandler_.load()) handler->flushBackup();
    } catch (...) {
        // The process is ending: the log keeps what reached it.
    }
}

// Restored before anything is queued or sent: a purchase posted before the
// first "InitTracker" is under it too.
TessavineTracker::TessavineTracker()
    : context_(std::make_shared<SharedContext>()),
      consent_(ConsentFile::read(consentFolder()).value_or(Consent::Granted)) {}

TessavineTracker::~TessavineTracker() {
    std::shared_ptr<TessavineSendEventHandler> handler;
    std::vector<std::shared_ptr<TessavineSendEventHandler>> retired;
    {
        Base::MutexLock init(initMutex_);
        Base::MutexLock lock(handlerMutex_);
        handler = std::move(handler_);
        currentHandler_ = nullptr;
        retired = std::move(retired_);
    }
    // One limit for every worker: unloading never takes much longer than it.
    const auto deadline = TessavineSendEventHandler::Clock::now() + TessavineSendEventHandler::kStopDrainLimit;
    if (handler) handler->requestStop(deadline);
    for (const auto& old : retired) old->requestStop(deadline);
    // A replaced handler's send that was not taken reaches the current
    // handler's queue here, before that queue is written to the file.
    for (const auto& old : retired) old->finishStop();
    if (handler) handler->finishStop();
    retired.clear();
    handler.reset();
    {
        // What is left goes to the log now, should a host thread still hold
        // a handler (a process ending with its threads inside the plug-in);
        // the last holder folds it into the plain file.
        Base::MutexLock init(initMutex_);
        if (store_) store_->flush();
        store_.reset();
    }
    context_.reset();
}

void TessavineTracker::reapRetired() {
    std::vector<std::shared_ptr<TessavineSendEventHandler>> running;
    for (auto& old : retired_) {
        if (!old->workerFinished()) running.push_back(std::move(old));
    }
    retired_.swap(running);
    // `running` now holds the finished ones; their destructors join at once.
}

void TessavineTracker::initTracker(const std::string& did, const std::string& appId,
                                   const std::string& appVersion, std::int32_t zoneType,
                                   const std::string& analyticsId, const std::string& serverId,
                                   const std::string& voraCountry,
                                   const std::string& launchPlatform,
                                   const std::map<std::string, std::string>& settings) {
    Base::MutexLock init(initMutex_);
    const auto storeFields = [&](TessavineContext& c) {
        c.appId = appId;
        c.appVersion = appVersion;
        c.zoneType = zoneType;
        c.did = did;
        c.analyticsId = analyticsId;
        c.serverId = serverId;
        c.voraCountry = voraCountry;
        c.launchPlatform = launchPlatform;
    };
    // The UUID first, so that all nine fields change in one step: a document
    // built meanwhile never pairs one "did" with another's UUID.
    std::string deviceUUID;
    try {
        deviceUUID = deriveDeviceUUID(did);  // throws for an empty did
    } catch (...) {
        context_->update(storeFields);
        throw;
    }
    context_->update([&](TessavineContext& c) {
        storeFields(c);
        c.deviceUUID = deviceUUID;
    });

    reapRetired();
    // Their sends were cut short, so waiting for the oldest is brief.
    while (retired_.size() >= kMostRetiredHandlers) {
        const auto oldest = std::move(retired_.front());
        retired_.erase(retired_.begin());
        oldest->finishStop();
    }
    const std::shared_ptr<TessavineSendEventHandler> previous = handler();
    TessavineSendEventHandler::Environment environment;
    const Consent consent = consentAtInit(settings);
    const Consent was = consent_.exchange(consent);
    environment.consent = consent;
    if (!store_) store_ = EventStore::forFolder(environment.backupFolder);
    // Before the handler joins it: a store that may not keep never reads
    // the folder, nor makes its log.
    store_->setMode(consent == Consent::Granted   ? EventStore::Mode::Keeping
                    : consent == Consent::Pending ? EventStore::Mode::Holding
                                                  : EventStore::Mode::Off);
    auto handler = std::make_shared<TessavineSendEventHandler>(context_, settings, std::move(environment));
    if (previous) {
        // The new handler takes the previous one's events, so the previous
        // one neither drains on this thread nor writes its backup after the
        // new one has read it. Its worker finishes a send it is making on its
        // own and then ends.
        previous->handOverTo(handler);
        retired_.push_back(previous);
    }
    {
        Base::MutexLock lock(handlerMutex_);
        handler_ = handler;
        currentHandler_ = handler.get();
    }
    // What the previous handler had queued goes too, and what is kept.
    if (consent == Consent::Denied) applyConsent(consent, was, handler);
    handler->start();
}

Consent TessavineTracker::consentAtInit(const std::map<std::string, std::string>& settings) {
    const auto setting = settings.find("Consent");
    if (setting == settings.end()) {
        // Hosts that never heard of consent behave as they always did.
        return ConsentFile::read(consentFolder()).value_or(Consent::Granted);
    }
    const Consent consent = consentFromChoice(setting->second);
    storeChoice(consent);
    return consent;
}

void TessavineTracker::storeChoice(Consent consent) {
    const std::filesystem::path folder = consentFolder();
    if (ConsentFile::read(folder) != consent) ConsentFile::write(folder, consent);
}

void TessavineTracker::applyConsent(Consent consent, Consent was,
                                    const std::shared_ptr<TessavineSendEventHandler>& handler) {
    switch (consent) {
        case Consent::Granted:
            // Kept first, then sent: the store writes what it held before the
            // worker may send any of it.
            store_->setMode(EventStore::Mode::Keeping);
            handler->setConsent(consent);
            break;
        case Consent::Pending:
            store_->setMode(EventStore::Mode::Holding);
            handler->setConsent(consent);
            break;
        case Consent::Denied: {
            // Nothing is queued any more before anything is erased.
            const std::size_t dropped = handler->setConsent(consent);
            if (was == Consent::Pending && dropped > 0) {
                Core::Logger::Log("[Analytics][Tessavine] consent denied: " + std::to_string(dropped) + " event" +
                                      (dropped == 1 ? "" : "s") + " held for consent dropped",
                                  true);
            }
            store_->setMode(EventStore::Mode::Off);
            store_->erase();
            break;
        }
    }
}

void TessavineTracker::setConsent(const std::string& choice) {
    Base::MutexLock init(initMutex_);
    const Consent consent = consentFromChoice(choice);
    storeChoice(consent);
    const Consent was = consent_.exchange(consent);
    // Before the first "InitTracker" the choice is stored only: that one
    // reads it.
    if (const auto current = handler(); current && store_) applyConsent(consent, was, current);
}

void TessavineTracker::setCommonContext(const std::string& did, const std::string& appId,
                                        const std::string& analyticsId,
                                        const std::string& serverId,
                                        const std::string& voraCountry) {
    context_->update([&](TessavineContext& c) {
        c.did = did;
        c.appId = appId;
        c.analyticsId = analyticsId;
        c.serverId = serverId;
        c.voraCountry = voraCountry;
    });
}

void TessavineTracker::sendEvent(const std::string& eventName,
                                 const Core::JsonValue& customAttributes,
                                 const Core::JsonValue& extraGoalAttributes) {
    // Before the first InitTracker there is no handler: the event is dropped.
    if (auto h = handler()) h->queueEvent(eventName, customAttributes, extraGoalAttributes);
}

void TessavineTracker::sendRevenueEvent(const std::string& eventName,
                                        const TessavineRevenueData& revenue) {
    const Consent consent = consent_;
    const auto h = handler();
    if (consent == Consent::Denied) {
        Core::Logger::Log(purchaseNotSentLine(eventName), true);
        return;
    }
    // Handed to the worker, the purchase never holds the host's thread.
    if (h && h->purchaseOnWorker()) {
        h->queuePurchase(eventName, revenue);
        return;
    }
    if (consent == Consent::Pending) {
        if (h) {
            h->holdPurchase(eventName, revenue);
        } else {
            Core::Logger::Log("[Analytics][Tessavine] purchase " + eventName +
                                  " not sent: consent pending and no InitTracker yet",
                              true);
        }
        return;
    }
    auto context = std::make_shared<const TessavineContext>(context_->snapshot());
    const auto sender = std::make_shared<TessavineSendRevenueEvent>(std::move(context));
    SendOutcome outcome = SendOutcome::Failed;
    if (purchaseMutex_.tryLock()) {
        Base::MutexLock kept(purchaseMutex_, Base::kAdoptLock);
        outcome = sender->send(eventName, revenue, &purchaseControl_);
    } else {
        outcome = sender->send(eventName, revenue, nullptr);
    }
    // A purchase the server did not take, or failed on, is queued to be sent again.
    if (outcome == SendOutcome::Delivered) {
        if (auto h = handler()) h->noteDelivered();
    } else if (outcome.worthRetrying()) {
        if (auto h = handler()) h->keepPurchase(eventName, revenue, outcome.retryAfter);
    }
}

void TessavineTracker::setAccountData(const std::shared_ptr<TessavineAccountData>& account) {
    const std::string accountId = account ? account->accountId : std::string();
    context_->update([&](TessavineContext& c) { c.externalUserID = accountId; });
}

void TessavineTracker::successSignIn() {
    if (auto h = handler()) {
        h->onSignIn();
        h->queueEvent("tessavine.user.signin", Core::JsonValue(), Core::JsonValue());
    }
}

void TessavineTracker::successSignOut() {
    // The sign-out event goes as the account that signs out.
    std::string account;
    context_->update([&account](TessavineContext& c) { account = std::exchange(c.externalUserID, std::string()); });
    if (auto h = handler()) {
        h->queueEventAs(account, "tessavine.user.signout", Core::JsonValue(), Core::JsonValue());
        h->closeGate();
    }
}

TessavineContext TessavineTracker::contextSnapshot() const { return context_->snapshot(); }

std::shared_ptr<TessavineSendEventHandler> TessavineTracker::handler() const {
    Base::MutexLock lock(handlerMutex_);
    return handler_;
}

}  // namespace VORA::Tracker
