/*
 * Sends JSON commands to the plugin's callback and reads the outcome in three places: the requests
 * a loopback server received, the captured log text and the files in the backup folder. SetUp
 * drops any tracker left over, then sets the bundle path, core logging and the proxy for the test;
 * TearDown drops the tracker before undoing them. A test sends its commands and then waits for
 * requests or a log line, as delivery need not be done when a command returns.
 */
#include "tests/tracker/tracker_session.h"

#include <algorithm>

#include "tracker/store/log_format.h"

#include <nlohmann/json.hpp>

#include "platform/bundle_path_override.h"
#include "tests/support/environment.h"
#include "tests/support/file_text.h"
#include "tests/support/wait_until.h"
#include "tracker/tessavine_tracker.h"
#include "vora/core/logger.h"
#include "vora/plugin_interface.h"

namespace tessavine_test {

void routeThroughProxy(std::uint16_t port) {
    tessavine_test::setEnvironment("http_proxy", "http://127.0.0.1:" + std::to_string(port));
    // libcurl bypasses the proxy for hosts named under either spelling, so a value inherited from
    // the machine could send requests past the loopback server.
    tessavine_test::setEnvironment("no_proxy", std::nullopt);
    tessavine_test::setEnvironment("NO_PROXY", std::nullopt);
}

// The settings land after zoneType inside config, so a text that is not empty must start with a
// comma. The three closing braces end config, body and the command.
std::string initCommand(const std::string& settings, const std::string& did) {
    return R"({"event":"InitTracker","body":{"did":")" + did +
           R"(","analyticsId":"an","serverId":"srv","voraCountry":"KR","platform":"steam",)"
           R"("config":{"appId":"app","appVersion":"1.2","zoneType":1)" +
           settings + "}}}";
}

std::string eventCommand(const std::string& name) {
    return R"({"event":"SendEvent","body":{"eventName":")" + name + R"("}})";
}

std::string revenueCommand(const std::string& refId) {
    return R"({"event":"SendRevenueEvent","body":{"eventName":"tessavine.ecommerce.order.completed",)"
           R"("data":{"itemCount":3,"pid":"gem","price":"4.99","title":"Gems","currency":"EUR","refId":")" +
           refId + R"("}}})";
}

std::string categoryOf(const LoopbackRequest& request) {
    const auto document = nlohmann::json::parse(request.body, nullptr, false);
    if (document.is_discarded()) return "<not JSON>";
    return document["body_data"]["eventData"]["goal"].value("category", "<none>");
}

TrackerSession::TrackerSession(LoopbackHttpServer::Handler handler) : server(std::move(handler)) {}

void TrackerSession::SetUp() {
    VORA::Tracker::TessavineTracker::destroyInstance();
    VORA::Platform::FileSystem::overrideBundlePath(folder.path());
    VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true);
    routeThroughProxy(server.port());
}

void TrackerSession::TearDown() {
    // The tracker goes first, while the folder and the proxy are still the test's own, so what it
    // does on its way out stays there.
    VORA::Tracker::TessavineTracker::destroyInstance();
    VORA::Platform::FileSystem::overrideBundlePath(std::nullopt);
    tessavine_test::setEnvironment("http_proxy", std::nullopt);
    VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
}

void TrackerSession::command(const std::string& text) {
    TriggerVoraThirdPartyTrackerEventCallbackFunc(text.c_str());
}

void TrackerSession::events(const Names& names) {
    for (const auto& name : names) command(eventCommand(name));
}

Names eventNamesIn(const std::filesystem::path& backup) {
    Names names;
    const auto json = nlohmann::json::parse(readFile(backup), nullptr, false);
    if (json.is_discarded()) return {"<not JSON>"};
    for (const auto& event : json["events"]) names.push_back(event["eventName"]);
    return names;
}

Names eventNamesLoggedIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // sizeof counts the terminating null, hence the minus one: 26 - 1 + 16 makes 41
        // characters.
        if (name.size() == sizeof("TessavineSendEventBackup.") - 1 + 16 &&
            name.rfind("TessavineSendEventBackup.", 0) == 0) {
            logs.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order; sorting the paths makes the result repeatable.
    std::sort(logs.begin(), logs.end());
    Names names;
    for (const auto& log : logs) {
        for (const auto& entry : VORA::Tracker::StoreLog::read(readFile(log)).live) {
            names.push_back(entry.event.eventName);
        }
    }
    return names;
}

Names TrackerSession::delivered() const {
    Names names;
    for (const auto& request : server.requests()) names.push_back(categoryOf(request));
    return names;
}

Names TrackerSession::waitFor(std::size_t count, std::chrono::milliseconds patience) const {
    // A timeout is not reported here: the names received so far are returned, and the caller's
    // comparison shows what is absent. The function is qualified because the parameter of the same
    // name hides it.
    server.waitForRequests(count, tessavine_test::patience(patience));
    return delivered();
}

bool TrackerSession::waitForSendOf(const std::string& category, std::chrono::milliseconds patience) const {
    // The member is matched as compact JSON, with no space after the colon.
    const std::string member = "\"category\":\"" + category + "\"";
    return waitUntil([&] { return log.text().find(member) != std::string::npos; }, patience);
}

}  // namespace tessavine_test
