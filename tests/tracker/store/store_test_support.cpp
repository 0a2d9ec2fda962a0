/*
 * Opens real event stores on a folder, feeds them events and collects what they hand back, so a
 * test can write, close and reopen in a few lines. An OpenStore attaches its sink, waits for the
 * first restore and detaches before letting the store go. Restored events gather in the sink
 * behind a mutex. New events go in through keep or keptEvent, and the folder helpers show which
 * files a run left.
 */
#include "tests/tracker/store/store_test_support.h"

#include <algorithm>
#include <utility>

#include "tracker/store/backup_entry.h"
#include "tracker/tessavine_atomic_queue.h"

namespace tessavine_test::store {

namespace fs = std::filesystem;
using VORA::Tracker::EventRef;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::TessavineContext;

TessavineContext sampleContext() {
    TessavineContext c;
    c.did = "d";
    c.appId = "app";
    c.appVersion = "1.0";
    c.zoneType = 0;
    c.analyticsId = "an";
    c.serverId = "srv";
    c.voraCountry = "KR";
    c.deviceUUID = "uuid";
    c.externalUserID = "user";
    c.launchPlatform = "steam";
    return c;
}

const char kSampleContextJson[] =
    R"({"analyticsId":"an","appVersion":"1.0","appid":"app","deviceUUID":"uuid","did":"d",)"
    R"("externalUserID":"user","launchPlatform":"steam","serverId":"srv","voraCountry":"KR","zone":0})";
const char kFoldedContextJson[] =
    R"({"analyticsId":"an","appVersion":"1.0","appid":"app","deviceUUID":"uuid","did":"d",)"
    R"("externalUserID":"","launchPlatform":"steam","serverId":"srv","voraCountry":"KR","zone":0})";

std::string plainFileWith(const std::string& eventsJson, const std::string& contextJson) {
    return R"({"context":)" + contextJson + R"(,"events":)" + eventsJson + "}";
}

// The name is pasted in unescaped, so it must be free of quotes, backslashes and control
// characters.
std::string eventJson(const std::string& name, std::int64_t timestamp) {
    return R"({"eventName":")" + name + R"(","timestamp":)" + std::to_string(timestamp) + "}";
}

// Size and number are set before the event is shared, as it is const from then on. The caller gets
// the same pointer that was given to the store.
EventRef keptEvent(VORA::Tracker::EventStore& store, QueuedEvent event) {
    event.backupSize = VORA::Tracker::backupEntrySize(event);
    event.storeId = store.nextId();
    EventRef shared = std::make_shared<const QueuedEvent>(std::move(event));
    store.keep(shared);
    return shared;
}

EventRef keep(VORA::Tracker::EventStore& store, const std::string& name, const std::string& account) {
    QueuedEvent event{VORA::Tracker::nowMilliseconds(), name};
    event.account = account;
    return keptEvent(store, std::move(event));
}

void RecordingSink::restore(std::vector<EventRef>&& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.insert(events_.end(), events.begin(), events.end());
}

std::vector<EventRef> RecordingSink::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Works on the copy that events() returns and takes no lock itself; the mutex is not recursive, so
// holding it around that call would deadlock.
Names RecordingSink::names() const {
    Names names;
    for (const EventRef& event : events()) names.push_back(event->eventName);
    return names;
}

OpenStore::OpenStore(const fs::path& folder, std::shared_ptr<VORA::Tracker::SharedContext> given)
    : context(given ? given : std::make_shared<VORA::Tracker::SharedContext>()),
      store(VORA::Tracker::EventStore::forFolder(folder)) {
    // A context passed in keeps its values; a newly made one gets the sample.
    if (!given) context->update([](TessavineContext& c) { c = sampleContext(); });
    store->attach(&sink, context);
    store->waitForFirstRestore();
}

OpenStore::~OpenStore() { close(); }

// The destructor calls this again after an explicit close, and the null store then ends it at
// once.
void OpenStore::close() {
    if (!store) return;
    store->detach(&sink);
    store.reset();
}

Names restoredByANewStore(const fs::path& folder) {
    OpenStore open(folder);
    return open.sink.names();
}

std::vector<fs::path> logsIn(const fs::path& folder) {
    std::vector<fs::path> logs;
    const std::string prefix = "TessavineSendEventBackup.";
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // A log name is 25 characters of prefix and 16 lowercase hex digits, 41 in all. The plain
        // file, without the dot, has 24 and is passed over.
        if (name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos) {
            logs.push_back(entry.path());
        }
    }
    std::sort(logs.begin(), logs.end());
    return logs;
}

Names namesIn(const fs::path& folder) {
    Names names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tessavine_test::store
