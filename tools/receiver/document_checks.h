// What the receiver checks in every request that arrives: the wire format
// the plug-in's payload builder produces (path, JSON body, every member with
// its kind) and the integration mistakes a game team makes most often
// (missing ids, a device UUID that does not belong to its "did", a context
// changed behind the tracker's back, purchases without currency or product,
// events without the account after a sign-in).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessavine_receiver {

enum class Severity {
    Wire,     // the document breaks the wire format; --strict answers 400
    Warning,  // well-formed, but most likely not what the game meant
};

struct Finding {
    Severity severity;
    std::string event;  // the event name, or a stand-in such as "(not JSON)"
    std::string field;  // dotted member path, or "request" for the request itself
    std::string text;

    // "<event>: <field> <text>", one short line.
    std::string line() const;
};

// One request as the checks saw it.
struct Inspection {
    bool attributionRequest = false;  // a POST to the attribution path
    bool hasDocument = false;         // ... whose body is JSON
    nlohmann::json document;          // valid when hasDocument
    std::string eventName;            // as in the findings
    std::vector<Finding> findings;
    // The session of the zone the document belongs to (1, 2, ... across all
    // zones), and whether it is the first document of it; 0 without one.
    std::uint64_t session = 0;
    bool sessionStart = false;

    bool breaksWireFormat() const;
};

constexpr const char* kAttributionPath = "/attribution/tessavine";

// Keeps what one session of each zone has sent so far, so findings that
// depend on earlier events (a changed context, a missing account after a
// sign-in) can be made. One instance per receiver; not thread-safe.
//
// A session is what one "InitTracker" starts. Only "InitTracker" sets the
// app version, the launch platform and the device UUID, and a game never
// changes its app id otherwise, so a change of any of them (or the first
// document of a zone) starts a new session; a change of "did",
// "analyticsId", "serverId" or "voraCountry" without one is reported. A new
// "InitTracker" that keeps all four (the same game started again) leaves
// nothing in the documents: a silence longer than the session gap is taken
// for it, as a game sends its first events as it starts.
class DocumentChecks {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kDefaultSessionGap{30};

    // A zone silent for longer than `sessionGap` starts a new session with
    // its next document; 0: only a changed context does.
    explicit DocumentChecks(Clock::duration sessionGap = kDefaultSessionGap);

    // `path` is the request target without scheme and authority; `at` is
    // when the request arrived.
    Inspection inspect(const std::string& zone, const std::string& method, const std::string& path,
                       const std::string& body, Clock::time_point at = Clock::now());

    // The status the zone's last document was answered with: after one the
    // plug-in did not take it waits before it sends again, and that
    // silence is no new start.
    void answered(const std::string& zone, int status);

private:
    struct Session {
        std::uint64_t number = 0;
        std::vector<std::string> startedBy;          // the values only InitTracker sets
        std::map<std::string, std::string> context;  // field path -> value
        bool signedIn = false;
        Clock::time_point lastArrival;
        bool lastTaken = true;
    };

    void checkSession(const std::string& zone, const nlohmann::json& document, Clock::time_point at,
                      Inspection& inspection);

    const Clock::duration sessionGap_;
    std::map<std::string, Session> sessions_;  // by zone
    std::uint64_t sessionCount_ = 0;
};

// The device UUID the plug-in derives from "did": the name-based (version 3)
// UUID of "did" in the namespace named "VoraSDK" under the URL namespace.
// Throws std::invalid_argument for an empty "did".
std::string deviceUuidOf(const std::string& did);

}  // namespace tessavine_receiver
