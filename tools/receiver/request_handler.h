// What the receiver does with each request that arrives on any of its ports:
// checks it, picks the answer, prints a line, appends it to the record file,
// shows it on the live page and keeps it for the check mode.
#pragma once

#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/loopback/loopback_http_server.h"
#include "tools/receiver/answer_plan.h"
#include "tools/receiver/document_checks.h"
#include "tools/receiver/expectations.h"
#include "tools/receiver/live_feed.h"

namespace tessavine_receiver {

struct HandlerSettings {
    AnswerPlan plan;
    int delayMs = 0;
    bool pretty = false;
    bool strict = false;  // 400 for a document that breaks the wire format
    // For requests that reach the proxy port: the endpoint URL of each zone.
    std::vector<std::pair<std::string, std::string>> zoneUrls;
};

class RequestHandler {
public:
    // `feed` may be null (no live page).
    RequestHandler(HandlerSettings settings, std::ostream& out, LiveFeed* feed);

    // Appends to `path`; false when it cannot be opened.
    bool openRecord(const std::string& path);

    // `zone` is the zone of the port, or empty for the proxy port, where the
    // request's URL names it.
    tessavine_loopback::LoopbackResponse handle(const std::string& zone, const tessavine_loopback::LoopbackRequest& request);

    std::vector<Arrival> arrivals() const;

    // The zone a proxy-style request is for: the zone whose endpoint URL it
    // names, else the first label of its host when that is a zone name
    // ("sandbox.example.test"), else its host and port.
    std::string zoneOfTarget(const std::string& target) const;

private:
    HandlerSettings settings_;
    std::ostream& out_;
    LiveFeed* feed_;
    mutable std::mutex mutex_;
    DocumentChecks checks_;
    std::ofstream record_;
    std::vector<Arrival> arrivals_;
};

}  // namespace tessavine_receiver
