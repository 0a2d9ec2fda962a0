#include "tracker/endpoints.h"

// Compiled once per plug-in variant, with that variant's three URLs.
#if !defined(TESSAVINE_ENDPOINT_TEST) || !defined(TESSAVINE_ENDPOINT_SANDBOX) || \
    !defined(TESSAVINE_ENDPOINT_LIVE)
#error "the build must define the three attribution endpoints"
#endif

// Events carry device and account ids: a build posts them over plain http
// only to this machine, unless a local build asked for more.
#if !defined(TESSAVINE_ALLOW_PLAIN_HTTP)
static_assert(VORA::Tracker::isPermittedEndpoint(TESSAVINE_ENDPOINT_TEST),
              "the test endpoint must be https (or http to a loopback host)");
static_assert(VORA::Tracker::isPermittedEndpoint(TESSAVINE_ENDPOINT_SANDBOX),
              "the sandbox endpoint must be https (or http to a loopback host)");
static_assert(VORA::Tracker::isPermittedEndpoint(TESSAVINE_ENDPOINT_LIVE),
              "the live endpoint must be https (or http to a loopback host)");
#endif

#if defined(TESSAVINE_TEST_CA_FILE)
#include "core/http/tls_trust.h"

namespace {

// Test variants only: TLS peers are checked against the test CA alone.
[[maybe_unused]] const bool testCaInstalled = (VORA::Core::TlsTrust::useCaFile(TESSAVINE_TEST_CA_FILE), true);

}  // namespace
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
