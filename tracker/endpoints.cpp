#include "tracker/endpoints.h"

// Compiled once per plug-in variant, with that variant's three URLs.
#if !defined(TESSAVINE_ENDPOINT_TEST) || !defined(TESSAVINE_ENDPOINT_SANDBOX) || \
    !defined(TESSAVINE_ENDPOINT_LIVE)
#error "the build must define the three attribution endpoints"
#endif

namespace VORA::Tracker {

std::string attributionEndpoint(std::int32_t zoneType) {
    switch (zoneType) {
        case 0: return TESSAVINE_ENDPOINT_TEST;
        case 1: return TESSAVINE_ENDPOINT_SANDBOX;
        default: return TESSAVINE_ENDPOINT_LIVE;
    }
}

}  // namespace VORA::Tracker
