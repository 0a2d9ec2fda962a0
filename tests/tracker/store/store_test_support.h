// What the store's tests share: a context, files written as literal text,
// events made as the handler makes them, and a sink that records what the
// store restores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tracker/queued_event.h"
#include "tracker/store/event_store.h"
#include "tracker/tessavine_context.h"

namespace tessavine_test::store {

using Names = std::vector<std::string>;

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// The context of an application signed in as "user".
VORA::Tracker::TessavineContext sampleContext();
// Its JSON text, as a plain file of an earlier build holds it.
extern const char kSampleContextJson[];
// The same with no account, as this build folds it at close.
extern const char kFoldedContextJson[];

// {"context":…,"events":…} around `eventsJson`.
std::string plainFileWith(const std::string& eventsJson, const std::string& contextJson = kSampleContextJson);
// One saved entry: {"eventName":…,"timestamp":…}.
std::string eventJson(const std::string& name, std::int64_t timestamp);

// An event as the handler queues it, numbered by `store`.
VORA::Tracker::EventRef keptEvent(VORA::Tracker::EventStore& store, VORA::Tracker::QueuedEvent event);
VORA::Tracker::EventRef keep(VORA::Tracker::EventStore& store, const std::string& name,
                             const std::string& account = std::string());

class RecordingSink : public VORA::Tracker::EventStore::Sink {
public:
    void restore(std::vector<VORA::Tracker::EventRef>&& events) override;
    std::vector<VORA::Tracker::EventRef> events() const;
    Names names() const;

private:
    mutable std::mutex mutex_;
    std::vector<VORA::Tracker::EventRef> events_;
};

// A store of `folder` with a sink attached, its first restore done.
struct OpenStore {
    explicit OpenStore(const std::filesystem::path& folder,
                       std::shared_ptr<VORA::Tracker::SharedContext> context = nullptr);
    ~OpenStore();
    // Detaches and lets the store go: with no other holder it closes.
    void close();

    std::shared_ptr<VORA::Tracker::SharedContext> context;
    RecordingSink sink;
    std::shared_ptr<VORA::Tracker::EventStore> store;
};

// What a new store of `folder` restores (then closed again, which folds it
// all back into the plain file).
Names restoredByANewStore(const std::filesystem::path& folder);

// The logs in `folder` ("TessavineSendEventBackup.<16 hex>").
std::vector<std::filesystem::path> logsIn(const std::filesystem::path& folder);
// Every name in `folder`, sorted.
Names namesIn(const std::filesystem::path& folder);

}  // namespace tessavine_test::store
