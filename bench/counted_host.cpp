// A host whose work valgrind counts, instruction by instruction: run under
// callgrind by the instruction figures (instruction_bench.cpp). Instruction
// counts hold from run to run on a shared machine, where times do not.
// Usage: tessavine_bench_counted <mode> <count>
//   worker     the plug-in's worker delivering <count> events to a server
//              that keeps connections alive, after warm-up events (run with
//              --separate-threads=yes: the worker's thread is the one that
//              ran TessavineSendEventHandler::runWorker; two counts differ by
//              the events alone)
//   bare       the same bodies POSTed by a plain loop on one kept easy handle,
//              each post in tessavine_counted_post
//   call-open  <count> "SendEvent" calls, each in tessavine_counted_call, each
//              delivered before the next
//   call-held  the same with the gate holding every event
//   parse      nlohmann-json parsing the same text, in tessavine_counted_parse
// Prints events=<count> when every step succeeded.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/event_texts.h"
#include "bench/plugin_session.h"

namespace {

using namespace std::chrono_literals;
using tessavine_bench::LeanHttpServer;
using tessavine_bench::PluginSession;
using tessavine_bench::TriggerFunction;

constexpr auto kDeliveryTimeout = std::chrono::seconds(120);
constexpr unsigned kWarmUp = 20;
constexpr char kEndpoint[] = "http://test.tessavine.test/attribution/tessavine";

std::size_t keep(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The least a client posting one body at a time does: one easy handle, set
// up once, reused (and its connection with it); per post the body, the
// exchange and the status.
class KeptHandlePoster {
public:
    KeptHandlePoster() : handle_(curl_easy_init()) {
        if (handle_ == nullptr) return;
        curl_easy_setopt(handle_, CURLOPT_URL, kEndpoint);
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer_);
    }
    ~KeptHandlePoster() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
    }
    KeptHandlePoster(const KeptHandlePoster&) = delete;
    KeptHandlePoster& operator=(const KeptHandlePoster&) = delete;

    bool post(const std::string& body) {
        if (handle_ == nullptr) return false;
        answer_.clear();
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        long code = 0;
        return curl_easy_perform(handle_) == CURLE_OK &&
               curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    }

private:
    CURL* handle_;
    std::string answer_;
};

}  // namespace

// The functions callgrind is told to count (--toggle-collect): plain names,
// never inlined, so that exactly their work is counted.
extern "C" {
__attribute__((noinline)) bool tessavine_counted_post(KeptHandlePoster& poster, const std::string& body) {
    return poster.post(body);
}
__attribute__((noinline)) void tessavine_counted_call(TriggerFunction trigger, const char* text) {
    trigger(text);
}
__attribute__((noinline)) void tessavine_counted_parse(const std::string& text) {
    nlohmann::json parsed = nlohmann::json::parse(text);
    asm volatile("" : : "r"(&parsed) : "memory");
}
}

namespace {

std::vector<std::string> eventCommands(unsigned count) {
    std::vector<std::string> commands;
    commands.reserve(count);
    for (unsigned i = 0; i < count; ++i) commands.push_back(tessavine_bench::sendEventCommand(i));
    return commands;
}

bool countWorker(unsigned count) {
    PluginSession session(LeanHttpServer::Options{true, 0});
    if (!session.startTracker()) return false;
    const std::vector<std::string> commands = eventCommands(count);
    const std::uint64_t target = session.server().finished() + count;
    for (const std::string& command : commands) session.command(command);
    return session.server().waitFinished(target, kDeliveryTimeout);
}

bool countBareLoop(unsigned count) {
    PluginSession session(LeanHttpServer::Options{true, 0});
    LeanHttpServer& server = session.server();
    if (!session.startTracker()) return false;
    // The very bodies the worker sends.
    server.setRecordBodies(true);
    const std::uint64_t target = server.finished() + count;
    for (const std::string& command : eventCommands(count)) session.command(command);
    if (!server.waitFinished(target, kDeliveryTimeout)) return false;
    server.setRecordBodies(false);
    const std::vector<std::string> bodies = server.takeBodies();
    if (bodies.size() != count) return false;

    KeptHandlePoster poster;
    for (unsigned i = 0; i < kWarmUp; ++i) {
        if (!poster.post(bodies[i % bodies.size()])) return false;
    }
    for (const std::string& body : bodies) {
        if (!tessavine_counted_post(poster, body)) return false;
    }
    return true;
}

bool countCalls(unsigned count, bool gateHolds) {
    PluginSession session(LeanHttpServer::Options{true, 0});
    LeanHttpServer& server = session.server();
    const std::string text = tessavine_bench::sendEventCommand();
    if (gateHolds) {
        session.command(tessavine_bench::initTrackerCommand({{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}}));
        for (unsigned i = 0; i < kWarmUp; ++i) session.command(text);
    } else if (!session.startTracker()) {
        return false;
    }
    std::uint64_t expected = server.finished();
    for (unsigned i = 0; i < count; ++i) {
        tessavine_counted_call(session.trigger(), text.c_str());
        if (!gateHolds && !server.waitFinished(++expected, kDeliveryTimeout)) return false;
        // Each call meets a worker that has gone back to waiting.
        std::this_thread::sleep_for(gateHolds ? 200us : 2ms);
    }
    return gateHolds ? server.finished() == 0 : true;
}

bool countParse(unsigned count) {
    const std::string text = tessavine_bench::sendEventCommand();
    for (unsigned i = 0; i < kWarmUp; ++i) (void)nlohmann::json::parse(text).size();
    for (unsigned i = 0; i < count; ++i) tessavine_counted_parse(text);
    return true;
}

bool run(const char* mode, unsigned count) {
    if (std::strcmp(mode, "worker") == 0) return countWorker(count);
    if (std::strcmp(mode, "bare") == 0) return countBareLoop(count);
    if (std::strcmp(mode, "call-open") == 0) return countCalls(count, false);
    if (std::strcmp(mode, "call-held") == 0) return countCalls(count, true);
    if (std::strcmp(mode, "parse") == 0) return countParse(count);
    std::fprintf(stderr, "unknown mode %s\n", mode);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s worker|bare|call-open|call-held|parse <count>\n", argv[0]);
        return 2;
    }
    const unsigned count = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (count == 0 || !run(argv[1], count)) return 1;
    std::printf("events=%u\n", count);
    return 0;
}
