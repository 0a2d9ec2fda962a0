#include "tracker/tessavine_context.h"

#include <tuple>

namespace VORA::Tracker {

namespace {
auto fields(const TessavineContext& c) {
    return std::tie(c.did, c.appId, c.appVersion, c.zoneType, c.analyticsId, c.serverId,
                    c.voraCountry, c.deviceUUID, c.externalUserID, c.launchPlatform);
}
}  // namespace

bool TessavineContext::operator==(const TessavineContext& other) const {
    return fields(*this) == fields(other);
}

TessavineContext SharedContext::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return context_;
}

void SharedContext::update(const std::function<void(TessavineContext&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(context_);
}

}  // namespace VORA::Tracker
