// The check mode for a game's CI: the events a session must deliver, read
// from a file, compared with what arrived, and the difference written so a
// person can read it.
//
// One expectation per line, as a JSON object (blank lines and lines starting
// with '#' are skipped):
//
//   {"event":"level_up","zone":"sandbox","status":200,"anyOrder":false,
//    "members":{"customAttributes.level":2,"body_data.user.externalUserID":"player-42"}}
//
// "event" is required; the rest is optional. A member path is dotted, with
// [N] for an array element; it starts at the document when its first name is
// "appid" or "body_data", else at the event's goal. A path starting with '/'
// is a JSON pointer into the document (for names that hold dots).
// "anyOrder": true lets the event arrive anywhere in the session (purchases
// are posted from the game's thread, so they can overtake queued events).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessavine_receiver {

struct ExpectedMember {
    std::string path;  // as written
    nlohmann::json::json_pointer pointer;
    nlohmann::json value;
};

struct Expectation {
    int line = 0;
    std::string event;
    std::optional<std::string> zone;
    std::optional<int> status;
    bool anyOrder = false;
    std::vector<ExpectedMember> members;
};

// One request that arrived, as the comparison needs it.
struct Arrival {
    std::string zone;
    std::string event;
    int status = 0;
    nlohmann::json document;  // null when the body was not JSON
    std::vector<std::string> findings;
};

// Throws std::runtime_error("line N: ...") for a line that is not an expectation.
std::vector<Expectation> parseExpectations(const std::string& text);

struct Verdict {
    bool matches = false;
    std::vector<std::string> lines;  // the report, one line each, without line breaks
};

Verdict compareSession(const std::vector<Expectation>& expected, const std::vector<Arrival>& arrived);

}  // namespace tessavine_receiver
