/*
 * Makes a new shared context on each call and fills it with fixed identity values through update,
 * so that callers start from equal contexts without sharing one.
 */
#include "bench/tracker_context.h"

namespace tessavine_bench {

std::shared_ptr<VORA::Tracker::SharedContext> benchContext() {
    auto context = std::make_shared<VORA::Tracker::SharedContext>();
    context->update([](VORA::Tracker::TessavineContext& c) {
        c.did = "bench-device";
        c.appId = "bench-app";
        c.appVersion = "1.0.0";
        c.zoneType = 0;
        c.analyticsId = "an-1";
        c.serverId = "srv-1";
        c.voraCountry = "KR";
        c.deviceUUID = "6f1c2a3e-0d4b-3c5a-9e8f-112233445566";
        c.launchPlatform = "steam";
    });
    return context;
}

}  // namespace tessavine_bench
