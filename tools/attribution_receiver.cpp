// attribution-receiver: stands in for the attribution endpoints on loopback.
// One port per server zone, or one proxy port for all; every document that
// arrives is checked, printed (one compact line per event, or pretty JSON)
// with what the checks found, and can be appended to a JSON-lines file or
// watched on a live page. The answer's status and delay can be chosen to try
// the failure paths; with --expect the session is compared with the events
// it must deliver when the receiver is stopped.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/loopback/loopback_http_server.h"
#include "tools/receiver/expectations.h"
#include "tools/receiver/live_page.h"
#include "tools/receiver/request_handler.h"
#include "tools/receiver/terminal_text.h"
#include "tools/stop_request.h"

namespace tessavine_receiver {
namespace {

using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::ServerLimits;

// The zones that get a server when neither a zone port nor a proxy port is given; parseOptions
// adds them with port 0, so the system picks the ports.
constexpr const char* kZones[] = {"test", "sandbox", "live"};

// Larger bodies are answered 413 unread: the plug-in's documents are a few
// hundred bytes.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The process exit status, repeated as plain text at the end of printUsage, so the two change
// together. The values must stay at zero or above: parseOptions uses -1 for "go on", and receive
// treats any result from 0 up as the end of the run.
enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,
    kExitListen = 2,
    kExitRecord = 3,
    kExitSessionDiffers = 4,
    kExitExpectFile = 5,
};

// Filled by parseOptions and read by receive, which moves the settings member into the request
// handler; the other members stay usable after that.
struct Options {
    std::vector<std::pair<std::string, std::uint16_t>> zones;  // empty: see main
    // Optional, because port 0 is a valid choice (any free port) and has to differ from an option
    // that was not given.
    std::optional<std::uint16_t> proxyPort;
    std::optional<std::uint16_t> uiPort;
    HandlerSettings settings;
    std::string recordPath;
    std::string portsPath;
    std::string expectPath;
    long readTimeoutMs = 10000;
};

// The limits and defaults in this text are typed by hand. A change to kMaxBodyBytes, the 10000 ms
// read timeout, the ranges in parseOptions or the exit codes has to be repeated here.
void printUsage() {
    std::cout
        << "usage: attribution-receiver [--test-port N] [--sandbox-port N] [--live-port N]\n"
           "                            [--proxy-port N] [--zone-url ZONE=URL]\n"
           "                            [--status [ZONE=]CODE] [--first [ZONE=]N:CODE] [--delay-ms N]\n"
           "                            [--strict] [--pretty] [--record FILE] [--ports-file FILE]\n"
           "                            [--http-ui PORT] [--expect FILE] [--history N]\n"
           "                            [--history-bytes N] [--session-gap S] [--read-timeout-ms N]\n"
           "\n"
           "Listens on 127.0.0.1 and answers POST " << kAttributionPath << " as an attribution\n"
           "endpoint would, checking every document that arrives. Without a port option it\n"
           "listens for all three zones on ports the system picks; with any, only on the\n"
           "ports given (port 0: any free port). Runs until interrupted (Ctrl-C) or terminated.\n"
           "\n"
           "  --test-port N, --sandbox-port N, --live-port N   one port per zone\n"
           "  --proxy-port N        one port for every zone, used as the plug-in's http_proxy;\n"
           "                        a request's zone comes from its URL: the zone whose\n"
           "                        --zone-url it is, else the first label of its host when\n"
           "                        that is test, sandbox or live, else its host and port\n"
           "  --zone-url ZONE=URL   the endpoint URL of a zone, for --proxy-port\n"
           "  --status [ZONE=]CODE  answer attribution requests (of ZONE) with CODE (default 200)\n"
           "  --first [ZONE=]N:CODE answer the first N attribution requests (of each zone, or\n"
           "                        of ZONE) with CODE, the later ones as --status says\n"
           "  --delay-ms N          wait N milliseconds before answering\n"
           "  --strict              answer 400 to a document that breaks the wire format\n"
           "  --pretty              print each document as indented JSON\n"
           "  --record FILE         append one JSON line per request to FILE:\n"
           "                        {\"zone\",\"method\",\"target\",\"status\",\"document\" or \"body\",\"findings\"}\n"
           "  --ports-file FILE     once listening, write \"ZONE PORT\" lines to FILE (also\n"
           "                        \"proxy PORT\" and \"ui PORT\")\n"
           "  --http-ui PORT        serve the live page on http://127.0.0.1:PORT/ (0: a free port)\n"
           "  --expect FILE         when stopped, compare the session with the expected events\n"
           "                        in FILE (one JSON object per line: \"event\", and optionally\n"
           "                        \"zone\", \"status\", \"anyOrder\", \"members\") and print the difference\n"
           "  --history N           keep the last N requests for --expect and the live page\n"
           "                        (default 10000)\n"
           "  --history-bytes N     ... and no more than N bytes of them in all (with --http-ui,\n"
           "                        half for --expect, half for the page); a K, M or G suffix\n"
           "                        counts KiB, MiB or GiB (default 64M); oldest out first\n"
           "  --session-gap S       a zone silent for more than S seconds starts a new session\n"
           "                        with its next event: the game was started again (default 30;\n"
           "                        0: only a changed app, version, device or platform does)\n"
           "  --read-timeout-ms N   answer 408 to a request not whole after N ms (default 10000)\n"
           "\n"
           "A request is refused when its Origin is another site's (403), its Content-Length\n"
           "is not a number (400), it could be read two ways (400: a repeated Content-Length,\n"
           "Host or Origin, or Transfer-Encoding), or its body is larger than 1 MiB (413); a\n"
           "document nested deeper than 256 levels is not read (400). At most 256 connections\n"
           "are served at once on each port; one no thread can be started for is answered 503.\n"
           "\n"
           "Every finding is printed under its request: \"wire\" when the document breaks the\n"
           "wire format, \"warning\" for a likely integration mistake.\n"
           "\n"
           "Exit status: 0 stopped by a signal or Ctrl-C (with --expect: the session matched), 1 wrong\n"
           "usage, 2 a port cannot be bound, 3 the record file cannot be opened, 4 the session\n"
           "did not match the expectation, 5 the expectation file cannot be read or is malformed.\n";
}

// Accepts text that strtol reads to its very end and that lies from low to high, both included.
// The test for empty text is needed because strtol gives 0 there with end at the terminator, which
// would pass as the number 0. Text too large for a long comes back as the largest long, which is
// above the upper bounds used in parseOptions. The value is written even when the result is false.
bool parseNumber(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && value >= low && value <= high;
}

// Digits with an optional K, M or G (binary multiples): 1024 to 1 TiB.
bool parseByteCount(const std::string& text, std::size_t& bytes) {
    // Counting stops at 14 digits, so stoull cannot overflow; the upper limit of 1 TiB,
    // 1099511627776, needs 13. In a longer number the fifteenth digit is taken for the suffix and
    // refused as such.
    std::size_t digits = 0;
    while (digits < text.size() && digits < 14 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At least one digit and at most one character after the digits: "M" and "64MB" are both
    // refused here.
    if (digits == 0 || text.size() > digits + 1) return false;
    std::uint64_t value = std::stoull(text.substr(0, digits));
    if (text.size() == digits + 1) {
        const std::string suffixes = "KMG";
        // The place of the letter in "KMG" gives the power of 1024, in either case: "2k" finds
        // place 0, shifts by 10 bits and becomes 2048. The cast to unsigned char is there because
        // toupper is undefined for negative values.
        const auto power = suffixes.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text.back()))));
        if (power == std::string::npos) return false;
        value <<= 10 * (power + 1);
    }
    // Checked after the suffix is applied, so "1K" passes as exactly 1024 while a bare "1023" does
    // not.
    if (value < 1024 || value > (std::uint64_t{1} << 40)) return false;
    bytes = static_cast<std::size_t>(value);
    return true;
}

// Returns -1 when parsing went well, else the exit code.
int parseOptions(int argc, char** argv, Options& options) {
    // Each pass starts at an option name. A branch that takes a value moves i onto it, and the
    // loop's own step then goes past it.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Prints the reason with the option's name and hands back the exit code, so that a branch
        // can report and leave in one return statement.
        auto usage = [&](const std::string& why) {
            std::cerr << "attribution-receiver: " << arg << ": " << why << " (see --help)\n";
            return kExitUsage;
        };
        // Reads the next argument as a number and steps over it only when it is valid. On failure
        // i stays put, which does no harm since the callers then return a usage error.
        auto number = [&](long low, long high, long& out) {
            if (i + 1 < argc && parseNumber(argv[i + 1], low, high, out)) {
                ++i;
                return true;
            }
            return false;
        };
        // Taken before a branch can move i. The branches that read their value as text rely on it
        // to stay inside argv.
        const bool hasValue = i + 1 < argc;
        long value = 0;
        std::string error;
        // Help ends the parsing at once: what follows it is not looked at, but a bad option before
        // it has already been reported.
        if (arg == "--help" || arg == "-h") {
            printUsage();
            return kExitOk;
        } else if (arg == "--test-port" || arg == "--sandbox-port" || arg == "--live-port") {
            if (!number(0, 65535, value)) return usage("needs a port from 0 to 65535");
            // Cuts the zone name out of the option: 7 is the two leading dashes plus the five
            // characters of "-port", so "--test-port" with 11 characters leaves the 4 of "test".
            // Giving the same option twice adds a second server for that zone.
            options.zones.emplace_back(arg.substr(2, arg.size() - 7), static_cast<std::uint16_t>(value));
        } else if (arg == "--proxy-port" || arg == "--http-ui") {
            if (!number(0, 65535, value)) return usage("needs a port from 0 to 65535");
            (arg == "--proxy-port" ? options.proxyPort : options.uiPort) = static_cast<std::uint16_t>(value);
        } else if (arg == "--zone-url") {
            const std::string given = hasValue ? argv[++i] : "";
            const auto equals = given.find('=');
            if (equals == std::string::npos || equals == 0) return usage("needs ZONE=URL");
            options.settings.zoneUrls.emplace_back(given.substr(0, equals), given.substr(equals + 1));
        } else if (arg == "--status") {
            // With no value the call to addStatus is skipped and error stays empty; the general
            // hint is printed then, and otherwise the reason the plan gave.
            if (!hasValue || !options.settings.plan.addStatus(argv[++i], error)) {
                return usage(error.empty() ? "needs [ZONE=]CODE" : error);
            }
        } else if (arg == "--first") {
            if (!hasValue || !options.settings.plan.addFirst(argv[++i], error)) {
                return usage(error.empty() ? "needs [ZONE=]N:CODE" : error);
            }
        } else if (arg == "--delay-ms") {
            if (!number(0, 600000, value)) return usage("needs a number from 0 to 600000");
            options.settings.delayMs = static_cast<int>(value);
        } else if (arg == "--history") {
            if (!number(1, 10000000, value)) return usage("needs a number from 1 to 10000000");
            options.settings.history = static_cast<std::size_t>(value);
        } else if (arg == "--session-gap") {
            if (!number(0, 86400, value)) return usage("needs a number of seconds from 0 to 86400");
            options.settings.sessionGap = std::chrono::seconds(value);
        } else if (arg == "--history-bytes") {
            // This reads the next argument without moving i, so the step over it comes after the
            // check. The setting keeps its default unless the text is valid.
            if (!hasValue || !parseByteCount(argv[i + 1], options.settings.historyBytes)) {
                return usage("needs a number of bytes from 1024 to 1T (K, M or G may follow)");
            }
            ++i;
        } else if (arg == "--read-timeout-ms") {
            if (!number(1, 600000, value)) return usage("needs a number from 1 to 600000");
            options.readTimeoutMs = value;
        } else if (arg == "--pretty") {
            options.settings.pretty = true;
        } else if (arg == "--strict") {
            options.settings.strict = true;
        } else if ((arg == "--record" || arg == "--ports-file" || arg == "--expect") && hasValue) {
            (arg == "--record" ? options.recordPath : arg == "--ports-file" ? options.portsPath : options.expectPath) =
                argv[++i];
        } else {
            // A file option given as the last argument also ends up here, since its branch
            // requires a value; hence "incomplete" in the message.
            std::cerr << "attribution-receiver: unknown or incomplete option " << arg << " (see --help)\n";
            return kExitUsage;
        }
    }
    // The live page's port does not count: with --http-ui alone there would be nothing to receive
    // requests, so the three zones are still added.
    if (options.zones.empty() && !options.proxyPort) {
        for (const char* zone : kZones) options.zones.emplace_back(zone, 0);
    }
    return -1;
}

// The whole line goes through terminalSafe, because some callers pass text that came from outside,
// such as zone names and verdict lines. It ends with a plain newline and does not flush, so
// receive and reportVerdict flush once their block of lines is complete.
void say(const std::string& line) { std::cout << "receiver | " << terminalSafe(line) << "\n"; }

std::string origin(const std::string& host, std::uint16_t port) { return "http://" + host + ":" + std::to_string(port); }

// The --expect file; false, with the reason printed, when it cannot be read.
bool readExpectations(const std::string& path, std::vector<Expectation>& expected) {
    // Binary, so that Windows does not translate line ends and the parser gets the bytes as they
    // are in the file.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "attribution-receiver: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // An empty file arrives here as empty text, and the parser decides about it. What the parser
    // throws is printed with the path, and the caller then exits with kExitExpectFile, as it does
    // for a file that cannot be opened.
    try {
        expected = parseExpectations(text.str());
    } catch (const std::exception& error) {
        std::cerr << "attribution-receiver: " << path << ": " << terminalSafe(error.what()) << "\n";
        return false;
    }
    return true;
}

// What listens, in the order it stops: the servers, then the page they feed.
struct Listeners {
    // Declared before the servers so that it is destroyed after them. Early returns in receive
    // depend on this order, as they do not clear the members by hand.
    std::unique_ptr<LivePage> page;
    std::vector<std::unique_ptr<LoopbackHttpServer>> servers;
    std::string ports;  // the --ports-file text
};

// A browser sends the host as it stands in the address bar, so both spellings of loopback are
// allowed for the port.
void allowOrigins(RequestHandler& handler, std::uint16_t port) {
    handler.allowOrigin(origin("127.0.0.1", port));
    handler.allowOrigin(origin("localhost", port));
}

// A server for `zone`, or the proxy when it is empty; false, with the
// reason printed, when the port cannot be had.
bool listenFor(const std::string& zone, std::uint16_t port, std::chrono::milliseconds readTimeout,
               RequestHandler& handler, Listeners& listeners) {
    ServerLimits limits;
    limits.readTimeout = readTimeout;
    limits.maxBodyBytes = kMaxBodyBytes;
    // The history that counts is the handler's, which is bounded by --history and --history-bytes.
    limits.keepRequests = false;
    // The zone is captured by copy because the callbacks outlive this call. The handler is
    // captured by reference, so it has to outlive the servers.
    limits.refused = [&handler, zone](int status, const std::string& why) { handler.refused(zone, status, why); };
    try {
        // The server is built before it is added, so when the constructor throws, the list is
        // unchanged and the error is printed below.
        listeners.servers.push_back(std::make_unique<LoopbackHttpServer>(
            [&handler, zone](const LoopbackRequest& request) { return handler.handle(zone, request); }, port,
            std::move(limits)));
        // The port is asked from the server, because the one passed in may be 0.
        allowOrigins(handler, listeners.servers.back()->port());
    } catch (const std::exception& error) {
        std::cerr << "attribution-receiver: cannot listen " << (zone.empty() ? "as proxy" : "for zone " + zone)
                  << " on 127.0.0.1:" << port << ": " << error.what() << "\n";
        return false;
    }
    return true;
}

// The page goes before the servers that feed it, so it is there for their
// first request. kExitOk, or kExitListen when a port cannot be had.
int startListening(const Options& options, LiveFeed& feed, RequestHandler& handler, Listeners& listeners) {
    const auto readTimeout = std::chrono::milliseconds(options.readTimeoutMs);
    if (options.uiPort) {
        try {
            LivePageSettings pageSettings;
            pageSettings.readTimeout = readTimeout;
            listeners.page = std::make_unique<LivePage>(feed, *options.uiPort, pageSettings);
        } catch (const std::exception& error) {
            std::cerr << "attribution-receiver: cannot serve the live page on 127.0.0.1:" << *options.uiPort << ": "
                      << error.what() << "\n";
            return kExitListen;
        }
        say("live page on http://127.0.0.1:" + std::to_string(listeners.page->port()) + "/");
        allowOrigins(handler, listeners.page->port());
        listeners.ports += "ui " + std::to_string(listeners.page->port()) + "\n";
    }
    // The first port that cannot be had ends the start. Servers already running stay in listeners,
    // and are destroyed when receive returns.
    for (const auto& [zone, port] : options.zones) {
        if (!listenFor(zone, port, readTimeout, handler, listeners)) return kExitListen;
        say(zone + " zone listening on " + listeners.servers.back()->url(kAttributionPath));
        listeners.ports += zone + " " + std::to_string(listeners.servers.back()->port()) + "\n";
    }
    if (options.proxyPort) {
        // The empty zone name is what marks the proxy, for listenFor and for the handler alike.
        if (!listenFor("", *options.proxyPort, readTimeout, handler, listeners)) return kExitListen;
        say("proxy listening on 127.0.0.1:" + std::to_string(listeners.servers.back()->port()) +
            " (each request's URL names its zone)");
        listeners.ports += "proxy " + std::to_string(listeners.servers.back()->port()) + "\n";
    }
    return kExitOk;
}

void writePortsFile(const std::string& path, const std::string& ports) {
    // Written under another name first, so a reader never sees half of it.
    const std::string partial = path + ".partial";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the rename. Windows would not normally rename a file that is still open.
    std::ofstream(partial) << ports;
    std::error_code ignored;  // replaces an old file on Windows too
    std::filesystem::rename(partial, path, ignored);
}

// After the stop, with --expect: how the session compares.
int reportVerdict(const std::vector<Expectation>& expected, const RequestHandler& handler, std::size_t history,
                  std::size_t historyBytes) {
    const auto verdict = compareSession(expected, handler.arrivals());
    for (const auto& line : verdict.lines) say(line);
    // What was dropped cannot be compared: the session cannot be said to match.
    const std::size_t dropped = handler.droppedArrivals();
    const std::size_t forBytes = handler.droppedForBytes();
    // The total includes those dropped for bytes, so the difference is what the request count
    // pushed out: 12 dropped, 5 of them for bytes, leaves 7. The comparison also keeps the
    // unsigned subtraction from wrapping.
    if (dropped > forBytes) {
        say("the history keeps the last " + std::to_string(history) + " requests: " +
            std::to_string(dropped - forBytes) + " earlier ones were not compared (raise --history)");
    }
    if (forBytes > 0) {
        say("the history keeps " + std::to_string(historyBytes) + " bytes of requests: " + std::to_string(forBytes) +
            " earlier ones were not compared (raise --history-bytes)");
    }
    std::cout << std::flush;
    return verdict.matches && dropped == 0 ? kExitOk : kExitSessionDiffers;
}

// Runs the whole session: options, expectation file, handler, listeners, wait, stop, verdict. The
// order of the locals matters: feed and handler are declared before the listeners that refer to
// them, so on any return the listeners are destroyed first.
int receive(int argc, char** argv) {
    Options options;
    const int parsed = parseOptions(argc, argv, options);
    // Zero counts as an end too: it is what --help returns.
    if (parsed >= 0) return parsed;

    std::vector<Expectation> expected;
    // Read before any port is opened, so a bad expectation file ends the run before a client can
    // connect.
    if (!options.expectPath.empty() && !readExpectations(options.expectPath, expected)) return kExitExpectFile;

    // Before the server threads exist, so that the stop reaches this thread.
    StopRequest stop;

    // These copies are taken now because the settings are moved into the handler below and must
    // not be read after that.
    const std::string banner = options.settings.plan.describe();
    const bool strict = options.settings.strict;
    const std::size_t history = options.settings.history;
    // The page's history holds each request about twice (its row and its
    // detail), the check mode's once: the bound is for both together.
    const std::size_t givenBytes = options.settings.historyBytes;
    // With the page, 64M is split into 33554432 bytes for each. The feed gets the remainder and
    // not a second half, so an odd count loses nothing: 1025 becomes 512 and 513. Without the page
    // the handler gets it all and the feed 0.
    const std::size_t historyBytes = options.uiPort ? givenBytes / 2 : givenBytes;
    options.settings.historyBytes = historyBytes;
    LiveFeed feed(history, givenBytes - historyBytes);
    // The feed exists in either case, but the handler is given it only when there is a page to
    // show it.
    RequestHandler handler(std::move(options.settings), std::cout, options.uiPort ? &feed : nullptr);
    // Opened before the servers start, so that the first request can already be recorded.
    if (!options.recordPath.empty() && !handler.openRecord(options.recordPath)) {
        std::cerr << "attribution-receiver: cannot open " << options.recordPath << ": " << std::strerror(errno)
                  << "\n";
        return kExitRecord;
    }

    Listeners listeners;
    if (const int started = startListening(options, feed, handler, listeners); started != kExitOk) return started;
    if (!banner.empty()) say(banner);
    if (strict) say("strict: a document that breaks the wire format is answered 400");
    if (!options.expectPath.empty()) {
        say("expecting " + std::to_string(expected.size()) + (expected.size() == 1 ? " event (" : " events (") +
            options.expectPath + ")");
    }
    std::cout << std::flush;
    // Written only after every listener is up and its port known. A script can wait for this file
    // to appear and then connect.
    if (!options.portsPath.empty()) writePortsFile(options.portsPath, listeners.ports);

    stop.wait();
    // The servers go first, so no new request reaches the handler or the feed while the page is
    // taken down and the arrivals are compared.
    listeners.servers.clear();
    listeners.page.reset();
    if (options.expectPath.empty()) return kExitOk;
    // The byte count passed is the handler's own share, so with the live page the message about
    // dropped requests names half of what --history-bytes gave.
    return reportVerdict(expected, handler, history, historyBytes);
}

}  // namespace
}  // namespace tessavine_receiver

int main(int argc, char** argv) { return tessavine_receiver::receive(argc, argv); }
