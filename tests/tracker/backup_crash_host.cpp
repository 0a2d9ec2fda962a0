// The host process the crash tests kill: a send-event handler with the real
// sender and a backup folder of the test's (which other hosts may share),
// queueing events at a random pace until it is killed. Every line it writes
// on standard output is one write, so a kill never leaves half a line that
// reads whole:
//
//   q ID T      the event ID is queued now (T, steady clock, nanoseconds)
//   drained     (drain) everything restored was sent, and the handler is gone
//
// The event's id travels in its custom attributes: "<run>-<n>".
//
// Usage: backup_crash_host FOLDER RUN SEED send|drain
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/json_value.h"
#include "platform/linux/write_all_posix.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"
#include "tracker/tessavine_send_event_handler.h"

namespace {

using VORA::Core::JsonValue;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineContext;
using VORA::Tracker::TessavineSendEventHandler;

// Killed long before; a host left behind by a test that died stops by itself.
constexpr auto kLifetime = std::chrono::seconds(30);

void report(const std::string& line) {
    if (!VORA::Platform::writeAll(STDOUT_FILENO, line + "\n")) ::_exit(4);  // the test has gone
}

long long now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 5 ? argv[4] : "";
    if (mode != "send" && mode != "drain") {
        std::cerr << "usage: backup_crash_host FOLDER RUN SEED send|drain\n";
        return 1;
    }
    const std::string run = argv[2];
    std::mt19937 random(static_cast<std::mt19937::result_type>(std::strtoul(argv[3], nullptr, 10)));

    auto context = std::make_shared<SharedContext>();
    context->update([](TessavineContext& c) {
        c.did = "crash-device";
        c.appId = "com.example.crash";
        c.appVersion = "1.0";
        c.zoneType = 1;
    });
    TessavineSendEventHandler::Environment environment;
    environment.backupFolder = argv[1];
    // Up to four answers awaited at once, so that a slow endpoint keeps up.
    auto handler = std::make_unique<TessavineSendEventHandler>(
        context, std::map<std::string, std::string>{{"SendWindow", "4"}}, environment);
    handler->start();

    if (mode == "drain") {
        handler->waitForBackupRestore();
        const auto end = std::chrono::steady_clock::now() + kLifetime;
        while (!handler->queue()->empty() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        handler.reset();  // an unload: what is in flight is seen through
        report("drained");
        return 0;
    }

    const auto end = std::chrono::steady_clock::now() + kLifetime;
    for (unsigned next = 0; std::chrono::steady_clock::now() < end; ++next) {
        JsonValue attributes = JsonValue::makeObject();
        const std::string id = run + "-" + std::to_string(next);
        attributes["id"] = JsonValue(id);
        // Said first: a kill between the two then only looks like a loss
        // of the youngest event, never like an event nobody queued.
        report("q " + id + " " + std::to_string(now()));
        handler->queueEvent("crash", attributes, JsonValue());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    }
    ::_exit(3);  // never an orderly end: the test kills it first
}
