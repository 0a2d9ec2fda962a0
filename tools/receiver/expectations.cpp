/*
 * Reads expectations, one JSON object per line, and compares them with the events a session really
 * sent. Each expectation is paired with at most one arrival: the any-order ones claim theirs
 * first, then the rest are aligned by the longest common subsequence of event and zone. What stays
 * unpaired on both sides is joined as out of order where the keys agree, and otherwise reported as
 * missing or unexpected. The resulting items refer to the expectations by pointer and to the
 * arrivals by index, so both vectors must stay unchanged until the verdict is built.
 */
#include "tools/receiver/expectations.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "tools/receiver/json_depth.h"

namespace tessavine_receiver {
namespace {

using nlohmann::json;

// Escapes a name for a JSON pointer in a single pass, so the "~" of an inserted escape is not
// escaped again: "a/b~c" becomes "a~1b~0c".
std::string escapeToken(const std::string& token) {
    std::string out;
    for (const char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// "a.b[0].c" -> "/a/b/0/c"; throws std::invalid_argument when malformed.
std::string pointerText(const std::string& path) {
    auto bad = [&](const char* why) { return std::invalid_argument(std::string(why) + " in member path \"" + path + "\""); };
    std::vector<std::string> tokens;
    // Each round takes one segment between dots. "a..b" and "a." yield an empty segment and are
    // refused, and a name that itself contains a dot can only be given as a raw pointer, which
    // parseLine accepts.
    for (std::size_t start = 0;;) {
        const auto dot = path.find('.', start);
        const std::string segment = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        auto bracket = segment.find('[');
        const std::string name = segment.substr(0, bracket);
        if (name.empty()) throw bad("an empty name");
        tokens.push_back(escapeToken(name));
        // Each round reads one index, so "m[0][1]" adds the tokens "0" and "1".
        while (bracket != std::string::npos) {
            const auto close = segment.find(']', bracket);
            // A missing "]" leaves the index empty, so it ends in the same error as "[]".
            const std::string index =
                close == std::string::npos ? std::string() : segment.substr(bracket + 1, close - bracket - 1);
            if (index.empty() ||
                !std::all_of(index.begin(), index.end(), [](unsigned char d) { return std::isdigit(d) != 0; })) {
                throw bad("a bad array index");
            }
            tokens.push_back(index);
            bracket = close + 1;
            if (bracket == segment.size()) break;
            if (segment[bracket] != '[') throw bad("text after ']'");
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Only paths that begin with these two names count from the document root; "price" becomes
    // "/body_data/eventData/goal/price". A goal member with one of these names needs the raw
    // pointer form.
    const bool fromTop = tokens.front() == "appid" || tokens.front() == "body_data";
    std::string pointer = fromTop ? "" : "/body_data/eventData/goal";
    for (const auto& token : tokens) pointer += "/" + token;
    return pointer;
}

// The parser's complaint, from the column on; a trailing comma is named as
// such, at its own column (the parser stops at the bracket after it).
std::string parseProblem(const std::string& line, const json::parse_error& error) {
    // The library counts bytes from 1, so this is the zero-based position; 0 is kept from wrapping
    // around.
    const std::size_t at = error.byte == 0 ? 0 : error.byte - 1;
    // In {"a":1,} the parser stops at byte 8, so at is 7 and the comma is found at 6 and reported
    // as column 7. The size test covers input that ends too early, where the position lies past
    // the text.
    if (at < line.size() && (line[at] == '}' || line[at] == ']')) {
        const auto comma = line.find_last_not_of(" \t\r\n", at == 0 ? 0 : at - 1);
        if (at > 0 && comma != std::string::npos && line[comma] == ',') {
            return "column " + std::to_string(comma + 1) + ": a trailing comma before '" + line[at] + "'";
        }
    }
    // Each expectation is parsed as a text of its own, so the line in the library's message is no
    // use; parseExpectations puts the real one in front.
    const std::string what = error.what();
    const auto column = what.find("column ");
    return column == std::string::npos ? what : what.substr(column);
}

// A purchase's price and value are 32-bit floats widened to double: 2.99 is
// sent as 2.990000009536743, and an expectation says 2.99.
bool sentAsFloat(const json::json_pointer& pointer) {
    const std::string path = pointer.to_string();
    auto endsWith = [&](const std::string& tail) {
        // The size test must come first, because the subtraction would wrap for a path shorter
        // than the tail.
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith("/semanticAttributes/value") ||
           (endsWith("/price") && path.find("/semanticAttributes/products/") != std::string::npos);
}

// Where a float was sent, both sides are rounded to 32 bits, so 16777217 and 16777216 count as
// equal there. This depends on the member's own pointer: an expectation for the whole products
// array compares its prices exactly. Objects and arrays must be equal as a whole, with no extra
// members.
bool sameValue(const ExpectedMember& member, const json& actual) {
    if (sentAsFloat(member.pointer) && member.value.is_number() && actual.is_number()) {
        return static_cast<float>(member.value.get<double>()) == static_cast<float>(actual.get<double>());
    }
    return actual == member.value;
}

// Throws on the first problem without a line number, which the caller adds.
Expectation parseLine(const std::string& line, int number) {
    // Runs on the raw text, so a line that nests too deeply is refused before a tree is built from
    // it.
    if (nestedDeeperThan(line)) {
        throw std::invalid_argument("nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    json object;
    try {
        object = json::parse(line);
    } catch (const json::parse_error& error) {
        throw std::invalid_argument("not JSON: " + parseProblem(line, error));
    }
    if (!object.is_object()) throw std::invalid_argument("not a JSON object");
    Expectation expectation;
    expectation.line = number;
    // The library iterates in key order, not in the order written, so the first error reported
    // follows the alphabet, and so do the members in a later report.
    for (const auto& [key, value] : object.items()) {
        if (key == "event") {
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
                throw std::invalid_argument("\"event\" must be a non-empty string");
            }
            expectation.event = value;
        } else if (key == "zone") {
            if (!value.is_string()) throw std::invalid_argument("\"zone\" must be a string");
            // An empty string is still a zone to match; only leaving the key out means any zone.
            expectation.zone = value.get<std::string>();
        } else if (key == "status") {
            // Compared as a whole number: 4294967496 must not pass as 200.
            const bool inRange = value.is_number_unsigned()  ? value.get<std::uint64_t>() >= 100 &&
                                                                   value.get<std::uint64_t>() <= 599
                                 : value.is_number_integer() ? value.get<std::int64_t>() >= 100 &&
                                                                   value.get<std::int64_t>() <= 599
                                                             : false;
            // The type is tested before the range so that "200" and 200.0 are reported as not
            // being integers rather than as out of range.
            if (!value.is_number_integer()) throw std::invalid_argument("\"status\" must be an integer");
            if (!inRange) {
                throw std::invalid_argument("\"status\" " + value.dump() + " is not an HTTP status (100 to 599)");
            }
            expectation.status = value.get<int>();
        } else if (key == "anyOrder") {
            if (!value.is_boolean()) throw std::invalid_argument("\"anyOrder\" must be true or false");
            expectation.anyOrder = value.get<bool>();
        } else if (key == "members") {
            if (!value.is_object()) throw std::invalid_argument("\"members\" must be an object");
            for (const auto& [path, expected] : value.items()) {
                // A key with a leading slash is used as a JSON pointer from the document root. A
                // bad escape in it, such as "/a~2", makes the library throw, which the caller
                // reports like the other errors.
                const std::string pointer = !path.empty() && path[0] == '/' ? path : pointerText(path);
                expectation.members.push_back({path, json::json_pointer(pointer), expected});
            }
        } else {
            // Refusing unknown keys keeps a misspelt one from silently dropping a condition.
            throw std::invalid_argument("unknown key \"" + key + "\" (event, zone, status, anyOrder, members)");
        }
    }
    // An empty name was refused in the loop, so it is empty here only when the key is absent.
    if (expectation.event.empty()) throw std::invalid_argument("\"event\" is missing");
    return expectation;
}

// One line without indentation. With the default handler dump throws on invalid UTF-8; here such
// bytes are replaced, so a report can still be written.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Decides which events may pair. Status and members are left out, so an event with a wrong value
// shows up as one that differs instead of as one missing and one unexpected.
bool sameKey(const Expectation& expected, const Arrival& arrival) {
    return expected.event == arrival.event && (!expected.zone || *expected.zone == arrival.zone);
}

// An empty result means the arrival fits. Only what the expectation names is compared; other
// members of the document are ignored.
std::vector<std::string> differences(const Expectation& expected, const Arrival& arrival) {
    std::vector<std::string> out;
    if (expected.status && *expected.status != arrival.status) {
        out.push_back("status " + std::to_string(arrival.status) + ", expected " + std::to_string(*expected.status));
    }
    for (const auto& member : expected.members) {
        const json* actual = nullptr;
        // A path that cannot be followed, such as an index into something that is not an array,
        // counts as missing. A member that is present with null is found, so expecting null is not
        // met by an absent member.
        try {
            if (arrival.document.contains(member.pointer)) actual = &arrival.document.at(member.pointer);
        } catch (const json::exception&) {
            actual = nullptr;
        }
        if (actual == nullptr) {
            out.push_back(member.path + " is missing, expected " + compact(member.value));
        } else if (!sameValue(member, *actual)) {
            out.push_back(member.path + " is " + compact(*actual) + ", expected " + compact(member.value));
        }
    }
    return out;
}

// The values index the labels in render and the counts in verdictOf, so a change of order or
// number must be made in all three places.
enum class Outcome { Ok, Differs, Missing, Unexpected, OutOfOrder };

// A missing event has no arrival and an unexpected one has no expectation; the other outcomes have
// both.
struct Item {
    Outcome outcome;
    const Expectation* expected = nullptr;
    int arrival = -1;  // index into the arrivals
    std::vector<std::string> details;
    // Arrivals use their index, and a missing event takes a half step: 3.5 goes between arrivals 3
    // and 4.
    double order = 0;  // where the line goes: by arrival
};

// Text longer than the width is kept whole, not cut.
std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string render(const Item& item, const std::vector<Arrival>& arrived) {
    static const char* const labels[] = {"ok", "differs", "missing", "unexpected", "out of order"};
    std::string line = "  " + pad(labels[static_cast<int>(item.outcome)], 13);
    if (item.arrival >= 0) {
        const Arrival& arrival = arrived[static_cast<std::size_t>(item.arrival)];
        line += pad("#" + std::to_string(item.arrival + 1), 5) + pad(arrival.zone, 9) + arrival.event;
    } else {
        // Only missing items lack an arrival, and those have an expectation, so the pointer is
        // valid here. "*" stands for any zone.
        line += pad("", 5) + pad(item.expected->zone.value_or("*"), 9) + item.expected->event;
    }
    if (item.expected != nullptr) line += "  (line " + std::to_string(item.expected->line) + ")";
    return line;
}

// Events that may come anywhere take the first arrival that fits them
// whole, else the first of the same name.
void pairAnywhere(const std::vector<Expectation>& expected, const std::vector<Arrival>& arrived,
                  std::vector<bool>& used, std::vector<Item>& items) {
    // Earlier expectations choose first. With x=1 and x=2 expected and x=2, x=1 arriving, the
    // whole fit gives the first expectation arrival #2 and leaves #1 for the second; going by name
    // alone, both would differ.
    for (const Expectation& e : expected) {
        if (!e.anyOrder) continue;
        int pick = -1;
        for (std::size_t a = 0; a < arrived.size() && pick < 0; ++a) {
            if (!used[a] && sameKey(e, arrived[a]) && differences(e, arrived[a]).empty()) pick = static_cast<int>(a);
        }
        for (std::size_t a = 0; a < arrived.size() && pick < 0; ++a) {
            if (!used[a] && sameKey(e, arrived[a])) pick = static_cast<int>(a);
        }
        if (pick < 0) {
            // The arrival count as order puts these after all arrivals and after the missing
            // events of pairInOrder, which reach at most half a step less.
            items.push_back({Outcome::Missing, &e, -1, {}, static_cast<double>(arrived.size())});
            continue;
        }
        // Takes the arrival out of the ordered pairing that follows.
        used[static_cast<std::size_t>(pick)] = true;
        auto details = differences(e, arrived[static_cast<std::size_t>(pick)]);
        items.push_back({details.empty() ? Outcome::Ok : Outcome::Differs, &e, pick, details, static_cast<double>(pick)});
    }
}

// A missing event that arrived in another place is one finding, not two.
void joinMovedEvents(std::vector<Item>& missing, const std::vector<std::size_t>& unexpected,
                     const std::vector<Arrival>& arrived, std::vector<Item>& items) {
    for (Item& gap : missing) {
        for (const std::size_t index : unexpected) {
            Item& extra = items[index];
            // An extra already joined is no longer Unexpected, so two gaps cannot claim the same
            // arrival.
            if (extra.outcome != Outcome::Unexpected || !sameKey(*gap.expected, arrived[static_cast<std::size_t>(extra.arrival)])) {
                continue;
            }
            // The item is changed in place and keeps its order, so the line appears where the
            // event really arrived.
            extra.outcome = Outcome::OutOfOrder;
            extra.expected = gap.expected;
            extra.details = differences(*gap.expected, arrived[static_cast<std::size_t>(extra.arrival)]);
            // Marks the gap as joined, so it is not added as missing below.
            gap.expected = nullptr;
            break;
        }
        // Appending may move the items, so it waits until the reference to the extra is out of
        // use.
        if (gap.expected != nullptr) items.push_back(gap);
    }
}

// The rest in order: the longest common run of names decides what pairs up.
void pairInOrder(const std::vector<Expectation>& expected, const std::vector<Arrival>& arrived,
                 const std::vector<bool>& used, std::vector<Item>& items) {
    std::vector<const Expectation*> ordered;
    for (const Expectation& e : expected) {
        if (!e.anyOrder) ordered.push_back(&e);
    }
    std::vector<int> rest;
    for (std::size_t a = 0; a < arrived.size(); ++a) {
        if (!used[a]) rest.push_back(static_cast<int>(a));
    }
    const std::size_t n = ordered.size();
    const std::size_t m = rest.size();
    // common[i][j] is the most pairs possible between the expectations from i on and the arrivals
    // from j on. The additional row and column stay 0 for an exhausted side, and filling from the
    // end has each neighbour ready. Expected A B C against arrived A C B gives common[0][0] = 2.
    // Time and memory grow with n times m.
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            common[i][j] = sameKey(*ordered[i], arrived[static_cast<std::size_t>(rest[j])])
                               ? common[i + 1][j + 1] + 1
                               : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::vector<Item> missing;
    std::vector<std::size_t> unexpected;  // indexes into items
    // Before the first arrival this gives a missing event the order -0.5, ahead of everything that
    // arrived.
    double lastArrival = -1;
    for (std::size_t i = 0, j = 0; i < n || j < m;) {
        if (i < n && j < m && sameKey(*ordered[i], arrived[static_cast<std::size_t>(rest[j])]) &&
            common[i][j] == common[i + 1][j + 1] + 1) {
            auto details = differences(*ordered[i], arrived[static_cast<std::size_t>(rest[j])]);
            lastArrival = rest[j];
            items.push_back({details.empty() ? Outcome::Ok : Outcome::Differs, ordered[i], rest[j], details, lastArrival});
            ++i;
            ++j;
        } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
            // Ties also come here, so the arrival is skipped before the expectation. For A B C
            // against A C B: A pairs, C is set aside as unexpected, B pairs, and C is then
            // missing.
            lastArrival = rest[j];
            // An index rather than a pointer, because items keeps growing.
            unexpected.push_back(items.size());
            items.push_back({Outcome::Unexpected, nullptr, rest[j], {}, lastArrival});
            ++j;
        } else {
            // An expectation is certain to remain here: the loop ends when both sides are used up,
            // and the branch above takes the arrivals left once i reaches n.
            missing.push_back({Outcome::Missing, ordered[i], -1, {}, lastArrival + 0.5});
            ++i;
        }
    }
    // Has to wait for the whole walk, since a moved event may arrive before or after its gap. In
    // the A B C example the missing C and the unexpected C become one line, out of order.
    joinMovedEvents(missing, unexpected, arrived, items);
}

Verdict verdictOf(const std::vector<Expectation>& expected, const std::vector<Arrival>& arrived,
                  const std::vector<Item>& items) {
    std::size_t counts[5] = {};
    for (const Item& item : items) ++counts[static_cast<int>(item.outcome)];
    std::size_t findings = 0;
    for (const Arrival& arrival : arrived) findings += arrival.findings.size();

    Verdict verdict;
    // A single finding on any arrival prevents a match, even when every event is as expected.
    verdict.matches = counts[1] + counts[2] + counts[3] + counts[4] + findings == 0;
    if (verdict.matches) {
        verdict.lines.push_back("the session matches the expectation: " + std::to_string(arrived.size()) +
                                " events, in order, no findings");
        return verdict;
    }
    verdict.lines.push_back("the session does not match the expectation:");
    for (const Item& item : items) {
        verdict.lines.push_back(render(item, arrived));
        for (const auto& detail : item.details) verdict.lines.push_back("                     " + detail);
    }
    // Findings are listed after the events, in order of arrival, including those of events that
    // are otherwise ok.
    for (std::size_t a = 0; a < arrived.size(); ++a) {
        for (const auto& finding : arrived[a].findings) {
            verdict.lines.push_back("  " + pad("finding", 13) + pad("#" + std::to_string(a + 1), 5) +
                                    pad(arrived[a].zone, 9) + finding);
        }
    }
    // Each expectation yields one item, so as expected, differ, missing and out of order add up to
    // the expected count; with unexpected in place of missing they add up to the arrivals. A B C
    // against A C B gives 2 as expected and 1 out of order.
    verdict.lines.push_back(std::to_string(expected.size()) + " expected, " + std::to_string(arrived.size()) +
                            " arrived: " + std::to_string(counts[0]) + " as expected, " +
                            std::to_string(counts[1]) + " differ, " + std::to_string(counts[2]) + " missing, " +
                            std::to_string(counts[4]) + " out of order, " + std::to_string(counts[3]) +
                            " unexpected, " + std::to_string(findings) + " findings");
    return verdict;
}

}  // namespace

// Stops at the first bad line with a std::runtime_error, and nothing read before it is returned.
// Text without expectations gives an empty list.
std::vector<Expectation> parseExpectations(const std::string& text) {
    std::vector<Expectation> out;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Skipped lines count too, so the numbers match what an editor shows.
        ++number;
        // The carriage return is included so that blank lines of a file with Windows line ends are
        // skipped. "#" starts a comment only as the first visible character, not after the JSON.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        try {
            out.push_back(parseLine(line, number));
        } catch (const std::exception& error) {
            throw std::runtime_error("line " + std::to_string(number) + ": " + error.what());
        }
    }
    return out;
}

Verdict compareSession(const std::vector<Expectation>& expected, const std::vector<Arrival>& arrived) {
    std::vector<Item> items;
    std::vector<bool> used(arrived.size(), false);
    // Must run before pairInOrder, which leaves out the arrivals marked as used here.
    pairAnywhere(expected, arrived, used, items);
    pairInOrder(expected, arrived, used, items);
    // Must be stable: several events missing after the same arrival share one order value and keep
    // the sequence of the expectations.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
    return verdictOf(expected, arrived, items);
}

}  // namespace tessavine_receiver
