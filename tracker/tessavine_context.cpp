#include "tracker/tessavine_context.h"

#include <tuple>

namespace VORA::Tracker {

namespace {
// std::tie holds references, so comparing copies no strings. A member left out here would not
// count in operator==.
auto fields(const TessavineContext& c) {
    return std::tie(c.did, c.appId, c.appVersion, c.zoneType, c.analyticsId, c.serverId,
                    c.voraCountry, c.deviceUUID, c.externalUserID, c.launchPlatform);
}
struct TextField {
    const char* key;
    std::string TessavineContext::*field;
};
constexpr TextField kTextFields[] = {
    {"did", &TessavineContext::did},
    {"appid", &TessavineContext::appId},
    {"appVersion", &TessavineContext::appVersion},
    {"analyticsId", &TessavineContext::analyticsId},
    {"serverId", &TessavineContext::serverId},
    {"voraCountry", &TessavineContext::voraCountry},
    {"deviceUUID", &TessavineContext::deviceUUID},
    {"externalUserID", &TessavineContext::externalUserID},
    {"launchPlatform", &TessavineContext::launchPlatform},
};
constexpr const char* kZoneKey = "zone";

}  // namespace

Core::JsonValue contextToJson(const TessavineContext& context) {
    Core::JsonValue json = Core::JsonValue::makeObject();
    for (const TextField& text : kTextFields) json[text.key] = context.*text.field;
    json[kZoneKey] = static_cast<std::int64_t>(context.zoneType);
    return json;
}

TessavineContext contextFromJson(const Core::JsonValue& json) {
    TessavineContext context;
    for (const TextField& text : kTextFields) {
        if (json.contains(text.key)) context.*text.field = json.at(text.key).asString();
    }
    if (json.contains(kZoneKey)) {
        // The unsigned conversions keep the low 32 bits: 4294967297 becomes 1, and -1 stays -1.
        const auto zone = static_cast<std::uint64_t>(json.at(kZoneKey).asInt64());
        context.zoneType = static_cast<std::int32_t>(static_cast<std::uint32_t>(zone));
    }
    return context;
}

bool TessavineContext::operator==(const TessavineContext& other) const {
    return fields(*this) == fields(other);
}

TessavineContext SharedContext::snapshot() const {
    Base::MutexLock lock(mutex_);
    return context_;
}

void SharedContext::update(const std::function<void(TessavineContext&)>& change) {
    Base::MutexLock lock(mutex_);
    // Fields set in one call become visible to readers together.
    change(context_);
}

}  // namespace VORA::Tracker

namespace VORA::Tracker {

std::string SharedContext::account() const {
    Base::MutexLock lock(mutex_);
    // The copy is made before the guard unlocks, so no reference into the shared context gets out.
    return context_.externalUserID;
}

}  // namespace VORA::Tracker
