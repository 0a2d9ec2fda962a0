/*
 * Answers the requests sent to the receiver and reports each one. RequestHandler::handle turns
 * away foreign origins, has the request inspected, picks the status, prints the result, and passes
 * the arrival to the record file, the live feed and a bounded history. One mutex is held through
 * all of this, so these places see arrivals in the same order. The free functions above it build
 * the texts: terminal lines from answer, JSON from entryText and summaryText. Text that comes from
 * a request passes through terminalSafe before it is printed.
 */
#include "tools/receiver/request_handler.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/json_object_writer.h"
#include "tools/receiver/terminal_text.h"

namespace tessavine_receiver {
namespace {

using nlohmann::json;
using VORA::Core::JsonObjectWriter;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

// A status outside the list still gets a reason, the word "Status", so a response never goes out
// with an empty one.
std::string reasonFor(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Follows the names down through nested objects and returns null as soon as one is missing or the
// value reached is not an object. A member that is there but holds JSON null gives a pointer, not
// null, so callers can tell the two apart. The pointer leads into the document passed in and is
// good only while that lives unchanged.
const json* member(const json& object, std::initializer_list<const char*> path) {
    const json* at = &object;
    for (const char* name : path) {
        // The check has to come first: operator[] on a const json must not be used with a key that
        // is not there.
        if (!at->is_object() || !at->contains(name)) return nullptr;
        at = &(*at)[name];
    }
    return at;
}

std::string textOf(const json* value) {
    if (value == nullptr) return "(none)";
    // A value of another type is shown as its JSON, so the number 42 reads 42 and a null reads
    // null. The replace handler keeps dump from throwing on text that is not UTF-8.
    if (!value->is_string()) return value->dump(-1, ' ', false, json::error_handler_t::replace);
    const auto& text = value->get_ref<const std::string&>();
    return text.empty() ? "(empty)" : text;
}

// A member the row shows as the terminal does: absent members are left out
// (the page shows "(none)"), an empty text stays empty (it shows "(empty)").
void shownMember(JsonObjectWriter& writer, const char* key, const json* value) {
    if (value == nullptr) return;
    // Always written as a JSON string, even for a number or an object, because the page puts the
    // value straight into a cell: 42 becomes "42".
    writer.key(key).string(value->is_string() ? value->get_ref<const std::string&>()
                                              : value->dump(-1, ' ', false, json::error_handler_t::replace));
}

// Indent -1 puts everything on one line, which the record file (one entry per line) and the event
// stream both rely on.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Scheme and authority dropped: what an origin-form request would carry.
std::string pathOf(const std::string& target) {
    const auto scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    const auto slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

std::string clockTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds within the second, taken from the time since the epoch: 1234567 ms leaves
    // 567.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#ifdef _WIN32
    // The two platform calls take their arguments in opposite order. Both fill the caller's tm,
    // unlike localtime, whose result is shared between threads.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return text;
}

// Not the game: a page of another site. Neither checked nor kept.
LoopbackResponse refuseOrigin(const std::string& zone, const LoopbackRequest& request, std::ostream& out) {
    LoopbackResponse response;
    response.status = 403;
    response.reason = reasonFor(403);
    response.body = "requests from other origins are refused\n";
    // Flushed here because handle returns straight after this and does not reach its own flush.
    out << "receiver | " << terminalSafe(zone) << "  refused: " << terminalSafe(request.method) << " "
        << terminalSafe(request.target) << " from Origin " << terminalSafe(request.header("origin")) << "  -> 403\n"
        << std::flush;
    return response;
}

// Sets the answer to an inspected request (the plan's next status, the
// delay) and returns the line that shows it.
std::string answer(const std::string& zone, const LoopbackRequest& request, const Inspection& inspection,
                   HandlerSettings& settings, LoopbackResponse& response) {
    std::string line = "receiver | " + terminalSafe(zone) + "  ";
    // Only a request that counts as an attribution request uses up a step of the plan; a stray one
    // gets its 404 and leaves the plan where it was.
    if (!inspection.attributionRequest) {
        response.status = 404;
        line += terminalSafe(request.method + " " + request.target) + ": not an attribution request";
    } else if (!inspection.hasDocument) {
        // Called for its effect only: an unreadable document takes its turn in the zone's plan,
        // but the status is 400 whatever the plan says.
        settings.plan.next(zone);
        response.status = 400;
        line += "unreadable document (" + std::to_string(request.body.size()) + " bytes)";
    } else {
        response.status = settings.plan.next(zone);
        // Comes after the plan, so in strict mode a break of the wire format wins over any planned
        // status: a planned 200 or 503 both become 400. Findings that are only warnings leave the
        // status alone.
        if (settings.strict && inspection.breaksWireFormat()) response.status = 400;
        response.delay = std::chrono::milliseconds(settings.delayMs);
        const json& document = inspection.document;
        // A printed string escapes C0 controls but not DEL or C1 ones; the
        // indentation's line breaks are the only raw ones in it.
        if (settings.pretty) {
            line += "\n" + terminalSafe(document.dump(2, ' ', false, json::error_handler_t::replace), true) +
                    "\n        ";
        } else {
            // The goal is printed as JSON, with quotes if it is a text, while the category goes
            // through textOf and is printed bare. A goal that is null in the document shows as
            // "null", and a missing one as "(none)".
            const json* goal = member(document, {"body_data", "eventData", "goal"});
            line += terminalSafe(textOf(member(document, {"body_data", "eventData", "goal", "category"}))) +
                    "  account=" + terminalSafe(textOf(member(document, {"body_data", "user", "externalUserID"}))) +
                    "  goal=" + (goal ? terminalSafe(compact(*goal)) : "(none)");
        }
    }
    // Looked up only now that the status is final, so that the two cannot disagree after the
    // strict check.
    response.reason = reasonFor(response.status);
    line += "  -> " + std::to_string(response.status);
    if (response.delay.count() > 0) line += " after " + std::to_string(settings.delayMs) + " ms";
    return line;
}

// Texts that are not UTF-8 (a body, a target) are shown with U+FFFD.
constexpr auto kShown = JsonObjectWriter::BadText::Replace;

// The request as the record file keeps it (with the lines of its findings)
// and as the live page shows it when asked (without).
std::string entryText(const std::string& zone, const LoopbackRequest& request, int status,
                      const Inspection& inspection, const std::string& document,
                      const std::vector<std::string>* findingLines) {
    // The keys are written in alphabetical order, here and in summaryText, which is also how the
    // json type prints its objects by default. A new key belongs in its place in that order.
    std::string text;
    JsonObjectWriter writer(text, kShown);
    writer.beginObject();
    // document must be JSON text already, since it is put in unquoted; a body that could not be
    // read goes in as a string instead. The page's script looks for the "document" key to tell
    // which of the two it got.
    if (inspection.hasDocument) {
        writer.key("document").printed(document);
    } else {
        writer.key("body").string(request.body);
    }
    // The live page gets no findings here because it already has them from the arrival's summary
    // row.
    if (findingLines != nullptr) {
        writer.key("findings").beginArray();
        for (const std::string& line : *findingLines) writer.string(line);
        writer.endArray();
    }
    writer.key("method").string(request.method);
    // Session 0 means that the request belongs to no session, and the key is left out.
    if (inspection.session != 0) writer.key("session").integer(static_cast<std::int64_t>(inspection.session));
    writer.key("status").integer(status);
    writer.key("target").string(request.target);
    writer.key("zone").string(zone);
    writer.endObject();
    return text;
}

// A row of the live page.
std::string summaryText(std::uint64_t seq, const std::string& zone, int status, const std::string& time,
                        const Inspection& inspection) {
    // If the request had no readable object, member finds nothing in it, and account, app, device
    // and goal are simply left out of the row.
    const json& document = inspection.document;
    std::string text;
    JsonObjectWriter writer(text, kShown);
    writer.beginObject();
    shownMember(writer, "account", member(document, {"body_data", "user", "externalUserID"}));
    shownMember(writer, "app", member(document, {"appid"}));
    shownMember(writer, "device", member(document, {"body_data", "device", "alias", "did"}));
    writer.key("event").string(inspection.eventName);
    writer.key("findings").beginArray();
    for (const Finding& finding : inspection.findings) {
        writer.beginObject();
        writer.key("field").string(finding.field);
        // The page uses these words as class names, so they must match the "wire" and "warning"
        // rules in its style sheet.
        writer.key("severity").printed(finding.severity == Severity::Wire ? "\"wire\"" : "\"warning\"");
        writer.key("text").string(finding.text);
        writer.endObject();
    }
    writer.endArray();
    // A goal of null is still written, as null: the page's script treats that differently from a
    // goal that is missing.
    if (const json* goal = member(document, {"body_data", "eventData", "goal"})) {
        writer.key("goal").printed(compact(*goal));
    }
    writer.key("seq").integer(static_cast<std::int64_t>(seq));
    // Without this key the page shows every finding of the row; with it, findings already shown in
    // the same session are only counted.
    if (inspection.session != 0) writer.key("session").integer(static_cast<std::int64_t>(inspection.session));
    if (inspection.sessionStart) writer.key("sessionStart").boolean(true);
    writer.key("status").integer(status);
    writer.key("time").string(time);
    writer.key("zone").string(zone);
    writer.endObject();
    return text;
}

}  // namespace

// checks_ reads the gap from settings_ because the argument has been moved from by then, so
// settings_ has to be declared before checks_ in the class. feed may be null, and arrivals are
// then not published.
RequestHandler::RequestHandler(HandlerSettings settings, std::ostream& out, LiveFeed* feed)
    : settings_(std::move(settings)), out_(out), feed_(feed), checks_(settings_.sessionGap) {}

// Adds to the end of an existing file, so earlier entries stay, and binary mode keeps "\n" as one
// byte on Windows too. It takes no lock: call it before requests come in. Returns false when the
// file could not be opened.
bool RequestHandler::openRecord(const std::string& path) {
    record_.open(path, std::ios::app | std::ios::binary);
    return record_.good();
}

// The text is compared whole with the Origin header, so scheme, host and port must be written just
// as the browser sends them.
void RequestHandler::allowOrigin(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    origins_.insert(origin);
}

// Reports a request that was turned away without going through handle. It takes the same mutex, so
// its line cannot land among the lines of another arrival, and it must not be called while that
// mutex is held.
void RequestHandler::refused(const std::string& zone, int status, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << "receiver | " << terminalSafe(zone.empty() ? "proxy" : zone) << "  refused: " << terminalSafe(why)
         << "  -> " << status << '\n'
         << std::flush;
}

std::string RequestHandler::zoneOfTarget(const std::string& target) const {
    for (const auto& [zone, url] : settings_.zoneUrls) {
        if (target == url) return zone;
    }
    const auto scheme = target.find("://");
    if (scheme == std::string::npos) return "proxy";
    const auto start = scheme + 3;
    // Without a slash, npos - start is still more than what is left, so substr takes everything to
    // the end.
    const std::string authority = target.substr(start, target.find('/', start) - start);
    const std::string label = authority.substr(0, authority.find_first_of(".:"));
    return isZoneName(label) ? label : authority;
}

// Holds the lock from start to end, so two requests never mix their output lines, plan steps or
// places in the history. The response is returned with its delay set, and the waiting is not done
// here under the lock.
LoopbackResponse RequestHandler::handle(const std::string& portZone, const LoopbackRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string zone = portZone.empty() ? zoneOfTarget(request.target) : portZone;
    // A request without an Origin header passes. A refused one returns before the inspection, so
    // it uses no step of the plan and reaches neither the record, the feed nor the history.
    if (request.hasHeader("origin") && origins_.count(request.header("origin")) == 0) {
        return refuseOrigin(zone, request, out_);
    }
    // The target is cut to its path so that a request sent through a proxy is inspected just like
    // one sent directly.
    const Inspection inspection = checks_.inspect(zone, request.method, pathOf(request.target), request.body);
    LoopbackResponse response;
    out_ << answer(zone, request, inspection, settings_, response) << '\n';
    // Has to follow answer, which settles the status: the checks are told what the sender really
    // got, strict mode included.
    if (inspection.session != 0) checks_.answered(zone, response.status);
    Kept arrival{zone, inspection.eventName, response.status, {}, {}};
    for (const Finding& finding : inspection.findings) {
        const bool wire = finding.severity == Severity::Wire;
        // Both words are padded to nine characters so that the findings line up.
        out_ << "receiver |     " << (wire ? "wire     " : "warning  ") << terminalSafe(finding.line()) << '\n';
        arrival.findings.push_back(finding.line());
    }
    out_.flush();

    // Printed once and used three times: for the record, the feed and the history. It stays empty
    // when there was no document, and arrivals() reads it that way.
    if (inspection.hasDocument) arrival.document = compact(inspection.document);
    if (record_.is_open()) {
        record_ << entryText(zone, request, response.status, inspection, arrival.document, &arrival.findings) << '\n';
        // Flushed after each arrival so that the file is up to date for whoever reads it during
        // the run.
        record_.flush();
    }
    if (feed_ != nullptr) {
        // What a row shows; the request itself only when the page asks.
        const std::string time = clockTime();
        // The row is passed as a function because its text contains the number that the feed
        // supplies. It refers to locals of this call, so it may run only before publish returns.
        feed_->publish(
            [&](std::uint64_t seq) { return summaryText(seq, zone, response.status, time, inspection); },
            entryText(zone, request, response.status, inspection, arrival.document, nullptr));
    }
    // Counted before the move on the next line, which leaves arrival's texts empty or unspecified.
    keptBytes_ += arrival.bytes();
    arrivals_.push_back(std::move(arrival));
    // Drops the oldest until both limits hold. With historyBytes at 1000 and entries of 600 and
    // 700, the sum of 1300 drops the first and leaves 700. The newest entry is kept even if it
    // alone is over the byte limit, but a history of 0 keeps nothing.
    while (arrivals_.size() > settings_.history ||
           (keptBytes_ > settings_.historyBytes && arrivals_.size() > 1)) {
        // Counts only the drops that the number of entries did not already call for, so
        // droppedForBytes_ is a part of dropped_ and not an addition to it.
        if (arrivals_.size() <= settings_.history) ++droppedForBytes_;
        // Subtracts what was added for this entry, which works because kept entries are not
        // changed while they are in the list.
        keptBytes_ -= arrivals_.front().bytes();
        arrivals_.pop_front();
        ++dropped_;
    }
    return response;
}

// Returns copies, oldest first, so the caller can use them after the lock is released while new
// arrivals come in.
std::vector<Arrival> RequestHandler::arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Arrival> out;
    out.reserve(arrivals_.size());
    for (const Kept& kept : arrivals_) {
        // Documents are kept as text and parsed anew on each call. An empty text gives a null
        // json, and the false makes a failed parse give a discarded value instead of an exception.
        json document = kept.document.empty() ? json() : json::parse(kept.document, nullptr, false);
        out.push_back({kept.zone, kept.event, kept.status, std::move(document), kept.findings});
    }
    return out;
}

// Counts every arrival that left the history, for either limit.
std::size_t RequestHandler::droppedArrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::size_t RequestHandler::droppedForBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return droppedForBytes_;
}

// An estimate of the memory an entry takes: the struct itself plus the length of its texts. It
// uses size() and not capacity(), so moving an entry into the list does not change the result, and
// the sum in keptBytes_ stays exact.
std::size_t RequestHandler::Kept::bytes() const {
    std::size_t total = sizeof(Kept) + zone.size() + event.size() + document.size();
    for (const std::string& finding : findings) total += sizeof(std::string) + finding.size();
    return total;
}

}  // namespace tessavine_receiver
