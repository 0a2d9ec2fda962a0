// What the host has told the tracker about the application, the device, the
// server and the signed-in account.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "core/json_value.h"

namespace VORA::Tracker {

struct TessavineContext {
    std::string did;
    std::string appId;
    std::string appVersion;
    std::int32_t zoneType = 2;  // 0 test, 1 sandbox, anything else live
    std::string analyticsId;
    std::string serverId;
    std::string voraCountry;
    std::string deviceUUID;
    std::string externalUserID;  // empty while nobody is signed in
    std::string launchPlatform;

    bool operator==(const TessavineContext& other) const;
    bool operator!=(const TessavineContext& other) const { return !(*this == other); }
};

// The context's JSON form, as the backup file stores it: "did", "appid",
// "appVersion", "zone", "analyticsId", "serverId", "voraCountry",
// "deviceUUID", "externalUserID", "launchPlatform".
Core::JsonValue contextToJson(const TessavineContext& context);
// Reads what is present; absent keys keep the defaults, a text of another
// kind reads as empty and "zone" keeps the low 32 bits of its integer.
TessavineContext contextFromJson(const Core::JsonValue& json);

// The one context of the process. Host threads write it while the event
// worker and the backup code read it, so every access goes through one lock
// and readers work on a copy: no reader ever sees a half-written context.
class SharedContext {
public:
    TessavineContext snapshot() const;
    void update(const std::function<void(TessavineContext&)>& change);
    // The signed-in account alone, cheaper than a snapshot.
    std::string account() const;

private:
    // Never held while another lock is taken: `change` only writes fields.
    mutable Base::Mutex mutex_;
    TessavineContext context_ GUARDED_BY(mutex_);
};

}  // namespace VORA::Tracker
