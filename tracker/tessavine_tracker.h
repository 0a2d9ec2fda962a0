// The process-wide facade behind the command dispatcher: owns the tracker
// context and the current send-event handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/http/request_control.h"
#include "core/json_value.h"
#include "tracker/consent.h"
#include "tracker/tessavine_account_data.h"
#include "tracker/tessavine_context.h"
#include "tracker/tessavine_revenue_data.h"

namespace VORA::Tracker {

class EventStore;

class TessavineSendEventHandler;

class TessavineTracker {
public:
    // Created on the first call, safely against concurrent first calls.
    static TessavineTracker& instance();
    // Unload only: the handlers' workers get two seconds together to send
    // what is sendable, a send still running then is cut short, what is left
    // is written to the backup file; then the context goes.
    static void destroyInstance();
    // Process exit with every other thread already ended (Windows): writes
    // what the current handler holds to the backup file from the calling
    // thread, joining nothing and destroying nothing. Every lock on the way
    // is only tried, since an ended thread may have held it; false when one
    // was taken, or the write failed (the last flush's file then stands).
    // exit() with host threads still inside: what is queued goes to the
    // store's log, under the store's own locks, and nothing is torn down.
    static void flushAtExit() noexcept;
    static bool saveBackupAtProcessExit() noexcept;

    void initTracker(const std::string& did, const std::string& appId,
                     const std::string& appVersion, std::int32_t zoneType,
                     const std::string& analyticsId, const std::string& serverId,
                     const std::string& voraCountry, const std::string& launchPlatform,
                     const std::map<std::string, std::string>& settings);
    void setCommonContext(const std::string& did, const std::string& appId,
                          const std::string& analyticsId, const std::string& serverId,
                          const std::string& voraCountry);
    void sendEvent(const std::string& eventName, const Core::JsonValue& customAttributes,
                   const Core::JsonValue& extraGoalAttributes);
    void sendRevenueEvent(const std::string& eventName, const TessavineRevenueData& revenue);
    void setAccountData(const std::shared_ptr<TessavineAccountData>& account);
    void successSignIn();
    void successSignOut();
    // "SetConsent": the player's choice, stored and applied at once.
    void setConsent(const std::string& choice);
    Consent consent() const { return consent_; }

    TessavineContext contextSnapshot() const;
    std::shared_ptr<TessavineSendEventHandler> handler() const;

    ~TessavineTracker();

private:
    TessavineTracker();

    void reapRetired() REQUIRES(initMutex_);
    // The choice `settings` make, or the stored one; an explicit one is stored.
    Consent consentAtInit(const std::map<std::string, std::string>& settings) REQUIRES(initMutex_);
    void storeChoice(Consent consent) REQUIRES(initMutex_);
    // `was`: the choice before, which says what the queue holds.
    void applyConsent(Consent consent, Consent was, const std::shared_ptr<TessavineSendEventHandler>& handler)
        REQUIRES(initMutex_);

    std::shared_ptr<SharedContext> context_;
    // The player's choice: the stored one until a setting or a command says.
    // Written under initMutex_; read by purchases on host threads.
    std::atomic<Consent> consent_;
    // The library folder's store, made by the first "InitTracker" and kept
    // across the handlers that come and go; it goes after the last of them.
    std::shared_ptr<EventStore> store_ GUARDED_BY(initMutex_);
    // One "InitTracker" at a time, so that each new handler takes over from
    // the one before it: held while handlers are made, handed over and
    // stopped, so it comes before the slot's lock and every handler's.
    Base::Mutex initMutex_ ACQUIRED_BEFORE(handlerMutex_);
    mutable Base::Mutex handlerMutex_;  // guards the slot only, never held while a handler works
    std::shared_ptr<TessavineSendEventHandler> handler_ GUARDED_BY(handlerMutex_);
    // handler_'s object, for the process-exit save, which takes no lock. The
    // old handler stays alive in retired_ after a replacement, so the
    // pointer never dangles while the process runs.
    std::atomic<TessavineSendEventHandler*> currentHandler_{nullptr};
    // Replaced handlers whose worker may still be finishing a send.
    std::vector<std::shared_ptr<TessavineSendEventHandler>> retired_ GUARDED_BY(initMutex_);
    // Purchases posted on a host thread keep one libcurl multi handle, and
    // with it their connection, CA store and TLS session, from one to the
    // next; a purchase on a second thread meanwhile makes its own. Only
    // tried, never waited for, so it is in no lock order.
    Base::Mutex purchaseMutex_;
    Core::RequestControl purchaseControl_ GUARDED_BY(purchaseMutex_);
};

// The device UUID the tracker derives from the host's device identifier.
std::string deriveDeviceUUID(const std::string& did);

}  // namespace VORA::Tracker
