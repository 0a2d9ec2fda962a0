// The host process the crash test kills: a send-event handler with the real
// sender and a backup folder of the test's, driven by a seeded random mix of
// events and saves until it is killed. Every line it writes on standard
// output is one write, so a kill never leaves half a line that reads whole:
//
//   restored ID...        what the backup file gave back, in queue order
//   saving N T ID...      save N begins at T (steady clock, nanoseconds) and
//                         will write exactly these events
//   saved N               save N has returned
//
// A save starts only once the queue holds still (see below), so what it
// writes is known before it starts. The event's id travels in its custom
// attributes: "k<run>-<n>" for events named "keep", "s<run>-<n>" for "send".
//
// Two modes. "hold": the gate stays closed, so "keep" events are held (and
// saved, the oldest dropped past the queue limit) while "send" events go
// straight to the worker, which posts them; saves wait until the worker has
// taken every "send" event, and as it takes from the ready lane only, the
// queue then holds still. "release": the gate opens at start, the worker
// posts the restored events and everything queued; saves wait until the
// queue is empty, so they remove the file.
//
// Usage: backup_crash_host FOLDER RUN hold|release SEED
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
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
using VORA::Tracker::TessavineAtomicQueue;
using VORA::Tracker::TessavineContext;
using VORA::Tracker::TessavineSendEventHandler;

// The held events a save writes at most: keeps lines short and saves quick.
constexpr const char* kQueueMax = "24";
// Killed long before; a host left behind by a test that died stops by itself.
constexpr auto kLifetime = std::chrono::seconds(20);

void report(const std::string& line) {
    if (!VORA::Platform::writeAll(STDOUT_FILENO, line + "\n")) ::_exit(4);  // the test has gone
}

// The ids of the queued events, as the backup file would list them.
std::string queuedIds(const TessavineAtomicQueue& queue) {
    std::string text;
    if (!VORA::Tracker::backupTextOf(queue, text)) return std::string();
    const nlohmann::json backup = nlohmann::json::parse(text);
    std::string ids;
    for (const auto& event : backup.at("events")) {
        ids += " " + event["customAttributes"].value("id", std::string("?"));
    }
    return ids;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 5 ? argv[3] : "";
    if (mode != "hold" && mode != "release") {
        std::cerr << "usage: backup_crash_host FOLDER RUN hold|release SEED\n";
        return 1;
    }
    const bool release = mode == "release";
    const std::string folder = argv[1];
    const std::string run = argv[2];
    std::mt19937 random(static_cast<std::mt19937::result_type>(std::strtoul(argv[4], nullptr, 10)));

    auto context = std::make_shared<SharedContext>();
    context->update([](TessavineContext& c) {
        c.did = "crash-device";
        c.appId = "com.example.crash";
        c.appVersion = "1.0";
        c.zoneType = 1;
    });
    TessavineSendEventHandler::Environment environment;
    environment.backupFolder = folder;
    // Every save is one of the reported ones: none of the clock's.
    environment.savedEverySecond = false;
    // Never destroyed: the process ends by a kill (or _exit), as a crash does.
    auto* handler = new TessavineSendEventHandler(context,
                                                  {{"DeferSendUntilGate", release ? "INIT" : "SIGNIN"},
                                                   {"DeferScope", "INCLUDE"},
                                                   {"DeferEventList", "keep"},
                                                   {"DeferQueueMax", kQueueMax}},
                                                  environment);
    const TessavineAtomicQueue& queue = *handler->queue();
    handler->waitForBackupRestore();
    report("restored" + queuedIds(queue));
    handler->start();

    const auto end = std::chrono::steady_clock::now() + kLifetime;
    unsigned next = 0;
    unsigned saves = 0;
    auto queueOne = [&](const char* name, const char* prefix) {
        JsonValue attributes = JsonValue::makeObject();
        attributes["id"] = JsonValue(prefix + run + "-" + std::to_string(next++));
        handler->queueEvent(name, attributes, JsonValue());
    };
    while (std::chrono::steady_clock::now() < end) {
        const unsigned action = random() % 100;
        if (action < 45) {
            for (unsigned i = random() % 4; i < 4; ++i) queueOne("keep", "k");
        } else if (action < 70) {
            for (unsigned i = random() % 3; i < 3; ++i) queueOne("send", "s");
        } else {
            // Nothing else pushes, and the worker has nothing left to take.
            while (queue.hasEvents(release)) std::this_thread::sleep_for(std::chrono::microseconds(50));
            const std::string number = std::to_string(++saves);
            const auto begin = std::chrono::steady_clock::now().time_since_epoch();
            report("saving " + number + " " +
                   std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(begin).count()) +
                   queuedIds(queue));
            handler->flushBackup();
            report("saved " + number);
        }
    }
    ::_exit(3);
}
