// Attribution requests end to end: commands through the real entry function,
// delivered to a loopback server that stands in for the endpoints (the test
// build's endpoints are reached through http_proxy).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "platform/bundle_path_override.h"
#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/refusing_port.h"
#include "tracker/tessavine_send_event.h"
#include "tracker/tessavine_tracker.h"
#include "vora/core/logger.h"
#include "vora/platform/misc.h"
#include "vora/plugin_interface.h"

namespace {

using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;
using VORA::Tracker::TessavineTracker;

// Takes the same way as a game's command, through the exported callback. c_str() hands over a
// pointer without a length, so a zero byte would end the message early.
void send(const std::string& message) {
    TriggerVoraThirdPartyTrackerEventCallbackFunc(message.c_str());
}

// Both spellings of no_proxy are cleared because libcurl honours either, and an exemption set on
// the machine could send requests past the loopback server. A proxied plain HTTP request names the
// full URL in its request line, which is why the tests find the endpoint's host in target.
void routeThroughProxy(std::uint16_t port) {
    tessavine_test::setEnvironment("http_proxy", "http://127.0.0.1:" + std::to_string(port));
    tessavine_test::setEnvironment("no_proxy", std::nullopt);
    tessavine_test::setEnvironment("NO_PROXY", std::nullopt);
}

// The price is given as text, as the command allows, and is turned into a float on the way.
const char kRevenue[] = R"({"event":"SendRevenueEvent","body":{"eventName":"buy","data":{
    "itemCount":3,"pid":"p1","price":"4.99","title":"Gem","currency":"USD","refId":"r1"}}})";

const char kInit[] = R"({"event":"InitTracker","body":{"did":"abc","analyticsId":"an","serverId":"srv",
    "voraCountry":"KR","platform":"steam","config":{"appId":"app","appVersion":"1.2","zoneType":1}}})";

// The end of a revenue document, from "eventData" on.
std::string revenueTail(const std::string& user) {
    // 4.99 has no exact float; the nearest one prints as 4.989999771118164 when widened to double.
    // Three of them make the value 14.969999313354492. A change to double arithmetic would alter
    // both numbers on the wire and fail here.
    return std::string(R"("eventData":{"goal":{"category":"buy","semanticAttributes":{"currency":"USD",)")
           + R"("inAppPurchased":false,"products":[{"currency":"USD","name":"Gem",)"
             R"("price":4.989999771118164,"productID":"p1","quantity":3}],"totalQuantity":3,)"
             R"("transactionID":"r1","value":14.969999313354492}}},"user":{"externalUserID":")" +
           user + "\"}}}";
}

class AttributionRequest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tracker is a single instance for the process, so the zone, account or configuration
        // set by one test would otherwise carry over into the next.
        TessavineTracker::destroyInstance();
        VORA::Platform::FileSystem::overrideBundlePath(folder.path());
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
        routeThroughProxy(server.port());
    }
    void TearDown() override {
        // The tracker goes first, while the proxy setting and the overridden path still hold, so
        // nothing it does on the way out meets the machine's real ones.
        TessavineTracker::destroyInstance();
        VORA::Platform::FileSystem::overrideBundlePath(std::nullopt);
        tessavine_test::setEnvironment("http_proxy", std::nullopt);
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
    }
    std::vector<LoopbackRequest> received() const { return server.requests(); }

    tessavine_test::TempDir folder;
    // Read by the server's handler at each request, so a test can change the answer between two
    // sends. status and reason are declared before server and therefore outlive it, as its handler
    // needs them.
    int status = 200;
    std::string reason = "OK";
    LoopbackHttpServer server{[this](const LoopbackRequest&) {
        LoopbackResponse response;
        response.status = status;
        response.reason = reason;
        return response;
    }};
    tessavine_test::LogCapture log;
};

TEST_F(AttributionRequest, RevenueBeforeInitGoesLiveWithEmptyTexts) {
    send(kRevenue);
    // Read without waiting: a revenue request has been answered by the time send returns, unlike
    // the queued events.
    const auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "http://live.tessavine.test/attribution/tessavine");
    // Depends on the machine that runs the test, so it is asked for at run time and put into the
    // expected text.
    const std::string os = VORA::Platform::Misc::getOsVersion();
    EXPECT_EQ(requests[0].body,
              std::string(R"({"appid":"","body_data":{"app":{"packageName":"","version":""},)") +
                  R"("device":{"alias":{"analyticsId":"","appId":"","did":"","serverId":"",)"
                  R"("voraCountry":""},"deviceUUID":"","osName":"Windows","osVersion":")" + os +
                  R"(","platform":""},)" + revenueTail(""));
}

TEST_F(AttributionRequest, RevenueAfterInitCarriesTheContext) {
    send(kInit);
    send(R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})");
    send(kRevenue);
    // The worker sends the queued sign-in event before or after this request.
    std::vector<LoopbackRequest> revenue;
    // Picks the revenue request by a member that the sign-in event lacks, since its position in
    // the list is not fixed.
    for (const auto& request : received()) {
        if (request.body.find("semanticAttributes") != std::string::npos) revenue.push_back(request);
    }
    ASSERT_EQ(revenue.size(), 1u);
    const auto request = revenue[0];
    EXPECT_EQ(request.target, "http://sandbox.tessavine.test/attribution/tessavine");
    const std::string os = VORA::Platform::Misc::getOsVersion();
    EXPECT_EQ(request.body,
              std::string(R"({"appid":"app","body_data":{"app":{"packageName":"app","version":"1.2"},)") +
                  R"("device":{"alias":{"analyticsId":"an","appId":"app","did":"abc","serverId":"srv",)"
                  R"("voraCountry":"KR"},"deviceUUID":"9e27225e-9ed5-3302-8135-e2919391b88c",)"
                  R"("osName":"Windows","osVersion":")" + os + R"(","platform":"steam"},)" +
                  revenueTail("u-1"));
}

TEST_F(AttributionRequest, ZoneChoosesTheEndpoint) {
    // 0, 1 and 2 have endpoints of their own; a number outside that range, below or above, goes to
    // live.
    const std::pair<int, const char*> zones[] = {
        {0, "test"}, {1, "sandbox"}, {2, "live"}, {-1, "live"}, {7, "live"}};
    for (const auto& [zone, host] : zones) {
        // Initializing again must replace the zone of the round before, since the tracker is kept
        // throughout the loop.
        send(R"({"event":"InitTracker","body":{"did":"d","config":{"zoneType":)" +
             std::to_string(zone) + "}}}");
        send(kRevenue);
    }
    const auto requests = received();
    // The number has to be exact: it shows that InitTracker sends nothing itself, and it makes the
    // pairing of requests[i] with zones[i] valid.
    ASSERT_EQ(requests.size(), std::size(zones));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].target,
                  std::string("http://") + zones[i].second + ".tessavine.test/attribution/tessavine");
    }
}

TEST_F(AttributionRequest, OneSendLogsItsPiecesInOrder) {
    send(kRevenue);
    ASSERT_EQ(received().size(), 1u);
    const std::string url = "http://live.tessavine.test/attribution/tessavine";
    const std::vector<std::string> expected = {
        "[Analytics][Tessavine] <<request>>\n\n",
        url + "\n\n",
        received()[0].body + "\n\n",
        "[Analytics][Tessavine] send success.\n"};
    // Compares the pieces as they were handed to the log, line ends included, so a message split
    // differently fails even if the resulting text is the same.
    EXPECT_EQ(log.pieces(), expected);
}

TEST_F(AttributionRequest, AnyStatusButTwoHundredIsAFailedSend) {
    // 204 is included because HTTP counts it as a success, while the tracker accepts 200 alone.
    for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
             {204, "No Content"}, {404, "Not Found"}, {500, "Internal Server Error"}}) {
        status = code;
        reason = text;
        // Without clearing, the last line could be the failure of the previous status, and a send
        // that logged nothing would pass.
        log.clear();
        send(kRevenue);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), "[Analytics][Tessavine] fail send.") << code;
    }
}

// The exception's own text is not logged; libcurl's code and its text follow
// the failure line, so that a refused connection shows as one.
TEST_F(AttributionRequest, UnreachableServerLogsTheFailureAndItsCurlCodeAndReturns) {
    // Lives until the end of the test, so the port goes on refusing while the send runs. The proxy
    // set in SetUp is replaced, and the failure is thus one of reaching the proxy, which libcurl
    // reports as code 7.
    const tessavine_loopback::RefusingPort refused;
    routeThroughProxy(refused.port());
    send(kRevenue);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[Analytics][Tessavine] fail send. exception");
    EXPECT_EQ(lines.back(), "[Analytics][Tessavine] curl code 7: Couldn't connect to server");
    for (const auto& line : lines) EXPECT_EQ(line.find("CURL Code"), std::string::npos) << line;
}

TEST_F(AttributionRequest, TextThatIsNotUtf8FailsTheCommandAndSendsNothing) {
    // SetUp turns this log off; it is needed here because the parser's error is reported through
    // it. TearDown turns it off again.
    VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true);
    // Raw bytes in the command text: the parser refuses them.
    send(std::string(R"({"event":"SendRevenueEvent","body":{"eventName":"buy","data":{"price":"1","title":")") +
         "\xFF" + "\"}}}");
    // Reached from inside (a value that never passed the parser): printing refuses it.
    VORA::Tracker::TessavineRevenueData revenue;
    revenue.title = "\xFF";
    // Calling the tracker directly lets the exception reach the test, while the same kind of text
    // sent as a command ends in a log line and a normal return.
    EXPECT_ANY_THROW(TessavineTracker::instance().sendRevenueEvent("buy", revenue));

    EXPECT_EQ(server.requestCount(), 0u);
    const auto lines = log.lines();
    // The one line belongs to the refused command; the direct call threw without logging, and
    // neither got as far as the server.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("parse error"), std::string::npos) << lines[0];
}

TEST(PayloadBuilder, OrdinaryGoalRules) {
    using VORA::Core::JsonValue;
    struct Case {
        const char* name;
        const char* custom;  // JSON array text holding the value, or nullptr for Null
        const char* extra;
        const char* goal;
    };
    // An object given as extra is merged over the goal and wins on equal keys: "category" and
    // customAttributes are both replaced and "z" is added. An array or a text given as extra has
    // no keys to merge and leaves the goal as it was.
    const Case cases[] = {
        {"NoAttributes", nullptr, nullptr, R"({"category":"e"})"},
        {"TextAttributes", R"(["x"])", nullptr, R"({"category":"e","customAttributes":"x"})"},
        {"ObjectAttributes", R"([{"k":1}])", nullptr, R"({"category":"e","customAttributes":{"k":1}})"},
        {"ExtraWins", R"([1])", R"([{"category":"other","customAttributes":2,"z":true}])",
         R"({"category":"other","customAttributes":2,"z":true})"},
        {"ExtraArrayIgnored", nullptr, R"([[1,2]])", R"({"category":"e"})"},
        {"ExtraTextIgnored", nullptr, R"(["s"])", R"({"category":"e"})"},
    };
    LoopbackHttpServer server;
    routeThroughProxy(server.port());
    VORA::Tracker::TessavineContext context;
    auto shared = std::make_shared<const VORA::Tracker::TessavineContext>(context);
    for (const Case& c : cases) {
        // The table wraps the value in an array, so a bare text or number can be written there
        // too; the first element is the value itself. nullptr becomes a Null value, which leaves
        // customAttributes out.
        const JsonValue custom = c.custom ? JsonValue::parse(c.custom).elements()[0] : JsonValue();
        const JsonValue extra = c.extra ? JsonValue::parse(c.extra).elements()[0] : JsonValue();
        VORA::Tracker::TessavineSendEvent(shared).send("e", custom, extra);
        ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(5)));
        const auto document = JsonValue::parse(server.requests().back().body);
        // Compares "eventData" alone, so the empty context used here and the machine's OS version
        // have no part in the result.
        EXPECT_EQ(JsonValue(document.at("body_data").at("eventData")).dump(),
                  std::string(R"({"goal":)") + c.goal + "}")
            << c.name;
    }
    // This test does not use the fixture, so no TearDown removes the proxy setting for it.
    tessavine_test::setEnvironment("http_proxy", std::nullopt);
}

TEST(PayloadBuilder, RevenueFlagsAndNegativeCounts) {
    using VORA::Core::JsonValue;
    LoopbackHttpServer server;
    routeThroughProxy(server.port());
    auto context = std::make_shared<const VORA::Tracker::TessavineContext>();
    VORA::Tracker::TessavineRevenueData revenue;
    // A negative count is passed on as it is and not raised to zero: -1 times 2.5 gives a value of
    // -2.5.
    revenue.itemCount = -1;
    revenue.price = 2.5f;
    // The names differ in the case of the first letter. The exact lower-case one sets
    // inAppPurchased to true, the other leaves it false.
    for (const char* name : {"tessavine.ecommerce.order.completed", "Tessavine.ecommerce.order.completed"}) {
        VORA::Tracker::TessavineSendRevenueEvent(context).send(name, revenue);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto semantic = [&](std::size_t i) {
        return JsonValue::parse(requests[i].body)
            .at("body_data").at("eventData").at("goal").at("semanticAttributes");
    };
    EXPECT_EQ(JsonValue::parse(requests[0].body).at("body_data").at("eventData").at("goal")
                  .at("semanticAttributes").at("inAppPurchased").type(),
              VORA::Core::JsonType::Bool);
    // Gathers the values in one array, so a single comparison covers them: the flag of both
    // requests, then the total quantity, value and product quantity of the first.
    JsonValue first = JsonValue::makeArray();
    first.pushBack(semantic(0).at("inAppPurchased"));
    first.pushBack(semantic(1).at("inAppPurchased"));
    first.pushBack(semantic(0).at("totalQuantity"));
    first.pushBack(semantic(0).at("value"));
    first.pushBack(semantic(0).at("products").elements()[0].at("quantity"));
    EXPECT_EQ(first.dump(), "[true,false,-1,-2.5,-1]");
    tessavine_test::setEnvironment("http_proxy", std::nullopt);
}

}  // namespace
