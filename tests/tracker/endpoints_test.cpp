// Which endpoints a build accepts: https anywhere, plain http only to this
// machine.
#include "tracker/endpoints.h"

#include <gtest/gtest.h>

namespace {

using VORA::Tracker::isPermittedEndpoint;

// Checked while compiling, as the build checks its own three.
static_assert(isPermittedEndpoint("https://live.attribution.example/attribution/tessavine"));
// Same host and path as the line above, so the scheme alone decides the refusal.
static_assert(!isPermittedEndpoint("http://live.attribution.example/attribution/tessavine"));

TEST(Endpoints, HttpsAnywhereAndPlainHttpToThisMachineOnly) {
    struct Case {
        const char* url;
        bool permitted;
    };
    const Case cases[] = {
        {"https://live.attribution.example/attribution/tessavine", true},
        {"HTTPS://live.attribution.example/attribution/tessavine", true},
        {"https://10.0.0.5:8443/attribution/tessavine", true},
        {"http://127.0.0.1:28410/attribution/tessavine", true},
        {"http://127.1.2.3/attribution/tessavine", true},
        {"http://localhost:8080/attribution/tessavine", true},
        {"http://LocalHost/attribution/tessavine", true},
        {"http://[::1]:8080/attribution/tessavine", true},
        {"http://127.0.0.1", true},
        {"http://live.attribution.example/attribution/tessavine", false},
        {"http://10.0.0.5/attribution/tessavine", false},
        {"http://127.0.0.1.example.com/attribution/tessavine", false},
        {"http://127.0.0.256/attribution/tessavine", false},
        {"http://127.0.0/attribution/tessavine", false},
        {"http://localhost.example.com/attribution/tessavine", false},
        {"http://127.0.0.1@attacker.example/attribution/tessavine", false},
        {"http://[::2]/attribution/tessavine", false},
        {"http://[::1/attribution/tessavine", false},
        {"ftp://127.0.0.1/attribution/tessavine", false},
        {"https://", false},
        {"", false},
    };
    // The URL is printed with a failure, and EXPECT lets the remaining rows run.
    for (const Case& c : cases) EXPECT_EQ(isPermittedEndpoint(c.url), c.permitted) << c.url;
}

}  // namespace
