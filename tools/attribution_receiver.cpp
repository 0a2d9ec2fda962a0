// attribution-receiver: stands in for the attribution endpoints on loopback.
// One port per server zone; every document that arrives is printed (one
// compact line per event, or pretty JSON) and can be appended to a JSON-lines
// file. The answer's status and delay can be chosen to try the failure paths.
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/loopback/loopback_http_server.h"
#include "tools/stop_request.h"

namespace {

using nlohmann::json;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

constexpr const char* kPath = "/attribution/tessavine";
constexpr const char* kZones[] = {"test", "sandbox", "live"};

enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitListen = 2, kExitRecord = 3 };

struct Options {
    std::vector<std::pair<std::string, std::uint16_t>> zones;  // empty: all three, free ports
    int status = 200;
    int delayMs = 0;
    bool pretty = false;
    std::string recordPath;
    std::string portsPath;
};

void printUsage() {
    std::cout
        << "usage: attribution-receiver [--test-port N] [--sandbox-port N] [--live-port N]\n"
           "                            [--status CODE] [--delay-ms N] [--pretty]\n"
           "                            [--record FILE] [--ports-file FILE]\n"
           "\n"
           "Listens on 127.0.0.1, one port per server zone, and answers POST " << kPath << "\n"
           "as an attribution endpoint would. Without a --*-port option it listens for all\n"
           "three zones on ports the system picks; with any, only for the zones given\n"
           "(port 0: any free port). Runs until interrupted (Ctrl-C) or terminated.\n"
           "\n"
           "  --status CODE      answer every attribution request with CODE (default 200)\n"
           "  --delay-ms N       wait N milliseconds before answering\n"
           "  --pretty           print each document as indented JSON\n"
           "  --record FILE      append one JSON line per request to FILE:\n"
           "                     {\"zone\",\"method\",\"target\",\"status\",\"document\" or \"body\"}\n"
           "  --ports-file FILE  once listening, write \"ZONE PORT\" lines to FILE\n"
           "\n"
           "Exit status: 0 stopped by a signal (Ctrl-C on Windows), 1 wrong usage, 2 a port cannot be bound,\n"
           "3 the record file cannot be opened.\n";
}

bool parseNumber(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && value >= low && value <= high;
}

// Returns -1 when parsing went well, else the exit code.
int parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](long low, long high, long& out) {
            if (i + 1 < argc && parseNumber(argv[i + 1], low, high, out)) {
                ++i;
                return true;
            }
            std::cerr << "attribution-receiver: " << arg << " needs a number from " << low << " to "
                      << high << "\n";
            return false;
        };
        long number = 0;
        if (arg == "--help" || arg == "-h") {
            printUsage();
            return kExitOk;
        } else if (arg == "--test-port" || arg == "--sandbox-port" || arg == "--live-port") {
            if (!value(0, 65535, number)) return kExitUsage;
            options.zones.emplace_back(arg.substr(2, arg.size() - 7), static_cast<std::uint16_t>(number));
        } else if (arg == "--status") {
            if (!value(100, 599, number)) return kExitUsage;
            options.status = static_cast<int>(number);
        } else if (arg == "--delay-ms") {
            if (!value(0, 600000, number)) return kExitUsage;
            options.delayMs = static_cast<int>(number);
        } else if (arg == "--pretty") {
            options.pretty = true;
        } else if ((arg == "--record" || arg == "--ports-file") && i + 1 < argc) {
            (arg == "--record" ? options.recordPath : options.portsPath) = argv[++i];
        } else {
            std::cerr << "attribution-receiver: unknown or incomplete option " << arg << " (see --help)\n";
            return kExitUsage;
        }
    }
    if (options.zones.empty()) {
        for (const char* zone : kZones) options.zones.emplace_back(zone, 0);
    }
    return -1;
}

std::string reasonFor(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

const json* member(const json& object, std::initializer_list<const char*> path) {
    const json* at = &object;
    for (const char* name : path) {
        if (!at->is_object() || !at->contains(name)) return nullptr;
        at = &(*at)[name];
    }
    return at;
}

std::string textOf(const json* value) {
    if (value == nullptr) return "(none)";
    if (!value->is_string()) return value->dump();
    const auto& text = value->get_ref<const std::string&>();
    return text.empty() ? "(empty)" : text;
}

// Prints and records what arrives; shared by every zone's server threads.
class Receiver {
public:
    explicit Receiver(const Options& options) : options_(options) {}

    bool openRecord() {
        if (options_.recordPath.empty()) return true;
        record_.open(options_.recordPath, std::ios::app | std::ios::binary);
        return record_.good();
    }

    LoopbackResponse handle(const std::string& zone, const LoopbackRequest& request) {
        LoopbackResponse response;
        json entry = {{"zone", zone}, {"method", request.method}, {"target", request.target}};
        std::string line = "receiver | " + zone + "  ";

        // Proxy-style requests carry the whole URL; the path is what counts.
        std::string path = request.target;
        if (const auto scheme = path.find("://"); scheme != std::string::npos) {
            const auto slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        json document = json::parse(request.body, nullptr, false);
        if (request.method != "POST" || path != kPath) {
            response.status = 404;
            line += request.method + " " + request.target + ": not an attribution request";
            entry["body"] = request.body;
        } else if (document.is_discarded()) {
            response.status = 400;
            line += "unreadable document (" + std::to_string(request.body.size()) + " bytes)";
            entry["body"] = request.body;
        } else {
            response.status = options_.status;
            response.delay = std::chrono::milliseconds(options_.delayMs);
            entry["document"] = document;
            if (options_.pretty) {
                line += "\n" + document.dump(2) + "\n        ";
            } else {
                const json* goal = member(document, {"body_data", "eventData", "goal"});
                line += textOf(member(document, {"body_data", "eventData", "goal", "category"})) +
                        "  account=" + textOf(member(document, {"body_data", "user", "externalUserID"})) +
                        "  goal=" + (goal ? goal->dump() : "(none)");
            }
        }
        response.reason = reasonFor(response.status);
        entry["status"] = response.status;
        line += "  -> " + std::to_string(response.status);
        if (options_.delayMs > 0 && response.delay.count() > 0) {
            line += " after " + std::to_string(options_.delayMs) + " ms";
        }

        std::lock_guard<std::mutex> lock(mutex_);
        std::cout << line << std::endl;
        if (record_.is_open()) {
            record_ << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
            record_.flush();
        }
        return response;
    }

private:
    const Options& options_;
    std::mutex mutex_;
    std::ofstream record_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parseOptions(argc, argv, options);
    if (parsed >= 0) return parsed;

    // Before the server threads exist, so that the stop reaches this thread.
    vora_tools::StopRequest stop;

    Receiver receiver(options);
    if (!receiver.openRecord()) {
        std::cerr << "attribution-receiver: cannot open " << options.recordPath << ": "
                  << std::strerror(errno) << "\n";
        return kExitRecord;
    }

    std::vector<std::unique_ptr<LoopbackHttpServer>> servers;
    std::string ports;
    for (const auto& [zone, port] : options.zones) {
        try {
            const std::string name = zone;
            servers.push_back(std::make_unique<LoopbackHttpServer>(
                [&receiver, name](const LoopbackRequest& request) { return receiver.handle(name, request); },
                port));
        } catch (const std::exception& error) {
            std::cerr << "attribution-receiver: cannot listen for zone " << zone << " on 127.0.0.1:" << port
                      << ": " << error.what() << "\n";
            return kExitListen;
        }
        std::cout << "receiver | " << zone << " zone listening on " << servers.back()->url(kPath) << "\n";
        ports += zone + " " + std::to_string(servers.back()->port()) + "\n";
    }
    if (options.status != 200 || options.delayMs > 0) {
        std::cout << "receiver | answering " << options.status << " after " << options.delayMs << " ms\n";
    }
    std::cout << std::flush;
    if (!options.portsPath.empty()) {
        // Written under another name first, so a reader never sees half of it.
        const std::string partial = options.portsPath + ".partial";
        std::ofstream(partial) << ports;
        std::error_code ignored;  // replaces an old file on Windows too
        std::filesystem::rename(partial, options.portsPath, ignored);
    }

    stop.wait();
    servers.clear();
    return kExitOk;
}
