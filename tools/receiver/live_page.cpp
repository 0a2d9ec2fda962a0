/*
 * Serves the live page over a loopback HTTP server: three built-in files, one JSON document per
 * arrival, and an endless event stream. Each request goes through LivePage::handle, which checks
 * the Host, the Origin and the method before it looks at the path. The stream is not written
 * there: handle returns a response holding a function, and that function pulls entries from the
 * LiveFeed and sends them until the feed ends or a send fails. The feed is held by reference, so
 * it must outlive the page.
 */
#include "tools/receiver/live_page.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "tools/receiver/live_page_assets.h"

namespace tessavine_receiver {
namespace {

using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

// The page may load from this server only, and nothing may frame it.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Without a new arrival, a comment this often finds pages that have gone.
constexpr std::chrono::seconds kKeepAlive{15};

// Gives every answer, refusals included, the same set of headers. "no-store" matters for the HTML,
// which differs from run to run: a cached copy would carry the name of an earlier run.
LoopbackResponse answer(int status, const char* reason, const char* type, std::string body) {
    LoopbackResponse response;
    response.status = status;
    response.reason = reason;
    response.headers = {{"Content-Type", type},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"},
                        {"Content-Security-Policy", kPolicy}};
    response.body = std::move(body);
    return response;
}

// Names the run with two random words printed as 16 hex digits, which with the closing zero take
// 17 of the 24 chars. Hex digits need no escaping inside the meta attribute. Only the first mark
// is replaced, and the HTML has to contain one: without it find gives npos and replace throws
// std::out_of_range.
std::string pageForThisRun() {
    std::random_device random;
    char run[24];
    std::snprintf(run, sizeof run, "%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    std::string html = kLivePageHtml;
    const std::string mark = "{{run}}";
    html.replace(html.find(mark), mark.size(), run);
    return html;
}

// The number after "name=" in a query; 0 when there is none.
std::uint64_t numberIn(const std::string& query, const std::string& name) {
    // The name must open the query: for "after", "after=42" gives "42", while "x=1&after=42" gives
    // an empty text and so 0.
    const std::string text = query.rfind(name + "=", 0) == 0 ? query.substr(name.size() + 1) : std::string();
    // Nineteen digits are the most that fit whatever they are: 9999999999999999999 is below 2^64,
    // whereas some numbers of twenty digits are not.
    const bool number = !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
    return number ? std::strtoull(text.c_str(), nullptr, 10) : 0;
}

}  // namespace

// html_ is built and port_ is 0 before the server exists, since its handler uses both and may be
// called before this constructor is done.
LivePage::LivePage(LiveFeed& feed, std::uint16_t port, LivePageSettings settings)
    : feed_(feed), settings_(settings), html_(pageForThisRun()) {
    tessavine_loopback::ServerLimits limits;
    limits.readTimeout = settings_.readTimeout;
    limits.maxBodyBytes = 64 * 1024;
    limits.keepRequests = false;
    server_ = std::make_unique<tessavine_loopback::LoopbackHttpServer>(
        [this](const LoopbackRequest& request) { return handle(request); }, port, std::move(limits));
    // Asked of the server rather than taken from the argument, which may be 0 for a free port.
    // Until this is stored, handle refuses every request.
    port_ = server_->port();
}

// The order matters: a stream may be waiting in feed_.next for as long as kKeepAlive, and closing
// the feed is what ends it before the server goes.
LivePage::~LivePage() {
    feed_.close();
    server_.reset();
}

LoopbackResponse LivePage::handle(const LoopbackRequest& request) {
    const std::string port = std::to_string(port_.load());
    const std::string host = request.header("host");
    // The port is part of the match: on port 8080, "localhost:8080" passes but a bare "localhost"
    // does not.
    if (port_.load() == 0 || (host != "127.0.0.1:" + port && host != "localhost:" + port)) {
        return answer(403, "Forbidden", "text/plain; charset=utf-8", "this page answers only 127.0.0.1:" + port + "\n");
    }
    const std::string origin = request.header("origin");
    // A request without an Origin goes on, because browsers leave that header out of a page's
    // plain GET requests to its own server.
    if (request.hasHeader("origin") && origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
        return answer(403, "Forbidden", "text/plain; charset=utf-8", "requests from other origins are refused\n");
    }
    if (request.method != "GET") return answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "GET only\n");
    // Without a "?" find gives npos, and substr then returns the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/") return answer(200, "OK", "text/html; charset=utf-8", html_);
    if (path == "/live.css") return answer(200, "OK", "text/css; charset=utf-8", kLivePageCss);
    if (path == "/live.js") return answer(200, "OK", "text/javascript; charset=utf-8", kLivePageScript);
    if (path == "/detail") {
        // "/detail?seq=N": the whole request of arrival N.
        const std::string query = request.target.substr(std::min(request.target.size(), path.size() + 1));
        std::uint64_t seq = 0;
        // Accepts "seq=" followed by 1 to 20 digits and nothing else, so "seq=7&x=1" is no number
        // and ends in the same 404 as an arrival the feed does not have.
        const bool number = query.rfind("seq=", 0) == 0 && query.size() > 4 && query.size() <= 24 &&
                            query.find_first_not_of("0123456789", 4) == std::string::npos;
        if (number) seq = std::strtoull(query.c_str() + 4, nullptr, 10);
        const auto detail = number ? feed_.detail(seq) : std::nullopt;
        if (!detail) return answer(404, "Not Found", "text/plain; charset=utf-8", "no such arrival\n");
        return answer(200, "OK", "application/json; charset=utf-8", *detail);
    }
    if (path != "/events") return answer(404, "Not Found", "text/plain; charset=utf-8", "not found\n");

    // A page that reconnects says which arrival it saw last; a page loaded
    // again after "clear", which it cleared up to ("/events?after=N").
    const std::string lastSeen = request.header("last-event-id");
    // For "/events" the path is 7 long and the query would start at 8, past the end, where substr
    // throws; min brings it back to 7, which gives an empty query.
    const std::string query = request.target.substr(std::min(request.target.size(), path.size() + 1));
    // Last-Event-ID goes first because a browser reconnects to the same address. A page opened
    // with "after=10" that has seen 25 sends both numbers, and must go on from 25 rather than get
    // 11 to 25 again. A header that is not a number reads as 0.
    const std::uint64_t after =
        !lastSeen.empty() ? std::strtoull(lastSeen.c_str(), nullptr, 10) : numberIn(query, "after");
    LoopbackResponse response = answer(200, "OK", "text/event-stream; charset=utf-8", "");
    response.streamSendTimeout = settings_.slowPageTimeout;
    // Runs after handle has returned, so it takes after by value and must not refer to the request
    // or to other locals.
    response.stream = [this, after](const std::function<bool(std::string_view)>& send) {
        // Tells the browser to wait 1000 ms before it reconnects. It also goes out at once, before
        // the first arrival.
        if (!send("retry: 1000\n\n")) return;
        for (std::uint64_t last = after;;) {
            // Waits for entries after last. An empty result means that none came in time, and a
            // comment line is sent, which the browser ignores; no result at all ends the stream.
            const auto entries = feed_.next(last, kKeepAlive, settings_.chunkBytes);
            if (!entries) return;
            std::string chunk = entries->empty() ? ": keep-alive\n\n" : "";
            for (const auto& [seq, text] : *entries) {
                // The id is what the browser sends back as Last-Event-ID. A blank line ends an
                // event and a line break ends the data field, so text has to be a single line, as
                // compact JSON is.
                chunk += "id: " + std::to_string(seq) + "\nevent: arrival\ndata: " + text + "\n\n";
                last = seq;
            }
            if (!send(chunk)) return;
        }
    };
    return response;
}

}  // namespace tessavine_receiver
