// The host's entry function with arbitrary command texts, one per input line,
// against the whole tracker: handlers, worker, timers, backup file and the HTTP
// client. Every attribution request goes through http_proxy to a loopback
// port that is bound but never listens, so a send is refused at once and
// nothing leaves the machine. Each input starts from a fresh tracker with an
// empty backup folder. Checked after every input: whatever the commands did,
// an initialisation followed by a purchase still posts the purchase, built
// from exactly the context that initialisation set, on the calling thread,
// and kept for retry when the closed port refuses it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "fuzz/log_recorder.h"
#include "fuzz/scratch_folder.h"
#include "platform/bundle_path_override.h"
#include "tools/loopback/refusing_port.h"
#include "tracker/tessavine_context.h"
#include "tracker/tessavine_tracker.h"
#include "vora/plugin_interface.h"

namespace {

using tessavine_fuzz::check;
using VORA::Tracker::TessavineContext;
using VORA::Tracker::TessavineTracker;

void send(const char* command) { TriggerVoraThirdPartyTrackerEventCallbackFunc(command); }

const char kProbeInit[] =
    R"({"event":"InitTracker","body":{"did":"probe-device","analyticsId":"probe-an",)"
    R"("serverId":"probe-srv","voraCountry":"ZZ","platform":"probe-platform",)"
    R"("config":{"appId":"fuzz.probe","appVersion":"9.9","zoneType":2}}})";
const char kProbePurchase[] =
    R"({"event":"SendRevenueEvent","body":{"eventName":"tessavine.ecommerce.order.completed",)"
    R"("data":{"itemCount":1,"pid":"probe-item","price":"1.5","title":"t","currency":"EUR",)"
    R"("refId":"probe-ref"}}})";

TessavineContext probeContext() {
    TessavineContext c;
    c.did = "probe-device";
    c.appId = "fuzz.probe";
    c.appVersion = "9.9";
    c.zoneType = 2;
    c.analyticsId = "probe-an";
    c.serverId = "probe-srv";
    c.voraCountry = "ZZ";
    c.launchPlatform = "probe-platform";
    c.deviceUUID = VORA::Tracker::deriveDeviceUUID("probe-device");
    return c;  // signed out: no account
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

void checkProbe() {
    send(R"({"event":"SuccessSignOut"})");
    send(kProbeInit);
    check(TessavineTracker::instance().contextSnapshot() == probeContext(),
          "initialisation sets the whole context");

    tessavine_fuzz::recordedLog().clear();
    send(kProbePurchase);
    const std::vector<std::string> lines = tessavine_fuzz::recordedLog().linesOf(std::this_thread::get_id());
    // Refused, so certainly not taken: the handler the probe made keeps it.
    check(lines.size() == 9 && lines[0] == "[Analytics][Tessavine] <<request>>" &&
              lines[2] == "http://live.tessavine.test/attribution/tessavine" &&
              lines[6] == "[Analytics][Tessavine] fail send. exception" &&
              lines[7].rfind("[Analytics][Tessavine] curl code 7: ", 0) == 0 &&
              lines[8].rfind("[Analytics][Tessavine] kept for retry in ", 0) == 0,
          "a purchase is posted, refused by the closed port and kept", joined(lines));

    const nlohmann::json document = nlohmann::json::parse(lines[4]);
    const nlohmann::json& body = document.at("body_data");
    check(document.at("appid") == "fuzz.probe" && body.at("app").at("packageName") == "fuzz.probe" &&
              body.at("user").at("externalUserID") == "" &&
              body.at("device").at("alias").at("did") == "probe-device" &&
              body.at("eventData").at("goal").at("semanticAttributes").at("transactionID") ==
                  "probe-ref",
          "the purchase carries the context just set", lines[4]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Held for the whole run, so no other process can take the port meanwhile.
    static const tessavine_loopback::RefusingPort refusing;
    ::setenv("http_proxy", refusing.url("").c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    VORA::Platform::FileSystem::overrideBundlePath(tessavine_fuzz::scratchFolder());
    tessavine_fuzz::recordedLog();  // starts the capture
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TessavineTracker::destroyInstance();
    tessavine_fuzz::clearScratchFolder();
    tessavine_fuzz::recordedLog().clear();

    // One command per line; a NUL inside a line ends that command, as it
    // would for a host handing over a C string.
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        send(input.substr(start, end - start).c_str());
        start = end + 1;
    }
    checkProbe();
    // Nothing of this input stays allocated, so libFuzzer's leak check (run
    // when an input ends with more allocations than it started with) stays
    // quiet and cheap.
    TessavineTracker::destroyInstance();
    return 0;
}
