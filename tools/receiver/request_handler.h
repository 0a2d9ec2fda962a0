// What the receiver does with each request that arrives on any of its ports:
// checks it, picks the answer, prints a line, appends it to the record file,
// shows it on the live page and keeps it for the check mode.
#pragma once

#include <cstddef>
#include <deque>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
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
    // How many of the latest requests are kept for the check mode and the
    // live page, and how many bytes they may take (each); older ones are
    // dropped.
    std::size_t history = 10000;
    std::size_t historyBytes = LiveFeed::kDefaultByteLimit;
    // A zone silent this long starts a new session (the game started
    // again); 0: only a changed context does.
    DocumentChecks::Clock::duration sessionGap = DocumentChecks::kDefaultSessionGap;
};

class RequestHandler {
public:
    // `feed` may be null (no live page).
    RequestHandler(HandlerSettings settings, std::ostream& out, LiveFeed* feed);

    // Appends to `path`; false when it cannot be opened.
    bool openRecord(const std::string& path);

    // A request whose Origin header is not one of these is refused (403):
    // a page of another site can post to loopback ports, without reading
    // the answer. Requests without Origin (the plug-in's) are taken.
    void allowOrigin(const std::string& origin);

    // `zone` is the zone of the port, or empty for the proxy port, where the
    // request's URL names it.
    tessavine_loopback::LoopbackResponse handle(const std::string& zone, const tessavine_loopback::LoopbackRequest& request);

    // A request the server answered itself (its length, its size, its
    // pace), for the output.
    void refused(const std::string& zone, int status, const std::string& why);

    // The latest `history` requests, oldest first.
    std::vector<Arrival> arrivals() const;
    // How many older ones were dropped, and of them how many for the
    // bytes they took.
    std::size_t droppedArrivals() const;
    std::size_t droppedForBytes() const;

    // The zone a proxy-style request is for: the zone whose endpoint URL it
    // names, else the first label of its host when that is a zone name
    // ("sandbox.example.test"), else its host and port.
    std::string zoneOfTarget(const std::string& target) const;

private:
    // An arrival as kept: the document as compact text, a fraction of the
    // memory of the parsed value.
    struct Kept {
        std::string zone;
        std::string event;
        int status = 0;
        std::string document;  // empty when the body was not JSON
        std::vector<std::string> findings;

        std::size_t bytes() const;
    };

    HandlerSettings settings_;
    std::ostream& out_;
    LiveFeed* feed_;
    mutable std::mutex mutex_;
    DocumentChecks checks_;
    std::ofstream record_;
    std::set<std::string> origins_;
    std::deque<Kept> arrivals_;
    std::size_t keptBytes_ = 0;
    std::size_t dropped_ = 0;
    std::size_t droppedForBytes_ = 0;
};

}  // namespace tessavine_receiver
