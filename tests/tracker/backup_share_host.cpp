// A host process of the shared-folder test: one send-event handler with the
// real sender, its backup in the test's folder, which other hosts may share.
//
//   backup_share_host FOLDER hold|send|deny NAME COUNT
//
// "hold": every event is held behind a gate that never opens, so what is
// queued stays queued and is saved; "send": the gate opens at start and the
// worker posts what it restored and what is queued. The host queues COUNT
// events whose ids ("NAME-0"...) travel in their custom attributes, writes
// "ready" once its backup has been read and its events are queued, and then
// waits for a line (or the end) on its standard input. "deny": held as with
// "hold", and the player refuses once the backup has been read, as
// "SetConsent" "DENIED" does; the host writes "erased N" before "ready".
// Then it unloads: the handler is destroyed as at an unload, which saves
// what is still held. It writes "ended" and exits 0.
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "core/json_value.h"
#include "tracker/tessavine_context.h"
#include "tracker/tessavine_send_event_handler.h"

int main(int argc, char** argv) {
    const std::string mode = argc == 5 ? argv[2] : "";
    if (mode != "hold" && mode != "send" && mode != "deny") {
        std::cerr << "usage: backup_share_host FOLDER hold|send|deny NAME COUNT\n";
        return 1;
    }
    using VORA::Core::JsonValue;
    using VORA::Tracker::TessavineContext;
    auto context = std::make_shared<VORA::Tracker::SharedContext>();
    context->update([](TessavineContext& c) {
        c.did = "share-device";
        c.appId = "com.example.share";
        c.appVersion = "1.0";
        c.zoneType = 1;
    });
    VORA::Tracker::TessavineSendEventHandler::Environment environment;
    environment.backupFolder = argv[1];
    const std::map<std::string, std::string> settings =
        mode != "send" ? std::map<std::string, std::string>{{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}}
                       : std::map<std::string, std::string>{};
    auto handler = std::make_unique<VORA::Tracker::TessavineSendEventHandler>(context, settings, environment);
    handler->start();
    handler->waitForBackupRestore();
    if (mode == "deny") {
        handler->setConsent(VORA::Tracker::Consent::Denied);
        handler->store()->setMode(VORA::Tracker::EventStore::Mode::Off);
        std::cout << "erased " << handler->store()->erase() << std::endl;
    }
    const unsigned long count = std::stoul(argv[4]);
    for (unsigned long i = 0; i < count; ++i) {
        JsonValue attributes = JsonValue::makeObject();
        attributes["id"] = JsonValue(std::string(argv[3]) + "-" + std::to_string(i));
        handler->queueEvent("e", attributes, JsonValue());
    }
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    handler.reset();
    std::cout << "ended" << std::endl;
    return 0;
}
