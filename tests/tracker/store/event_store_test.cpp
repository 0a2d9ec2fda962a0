// One store in its folder: what it folds into the plain file at close, what
// it restores at start and from which files, what it reports, and how it
// fares with things it cannot read or write. Parts that change the process
// (its umask, its user, a file-size limit) run in a child process.
#include "tracker/store/event_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/run_in_child.h"
#endif

#include "core/json_value.h"
#include "platform/store_file.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/tracker/store/store_test_support.h"
#include "tracker/store/log_format.h"
#include "tracker/tessavine_atomic_queue.h"
#include "vora/core/logger.h"

#ifndef _WIN32
namespace {

// A device as slow as a test wants: while the gate is shut, every flush of a
// file's data (fdatasync, taken here ahead of the C library's) waits at it
// until it opens.
class FlushGate {
public:
    class Shut {
    public:
        explicit Shut(FlushGate& gate) : gate_(gate) { gate_.set(true); }
        ~Shut() { gate_.set(false); }
        Shut(const Shut&) = delete;
        Shut& operator=(const Shut&) = delete;

    private:
        FlushGate& gate_;
    };

    // Whether a flush came to the shut gate within `patience`.
    bool waitForAFlush(std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return waiting_ > 0; });
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!shut_) return;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !shut_; });
        --waiting_;
    }

private:
    void set(bool shut) {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_ = shut;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool shut_ = false;
    int waiting_ = 0;
};

FlushGate flushGate;

}  // namespace

extern "C" int fdatasync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
    flushGate.pass();
    return real(fd);
}
#endif

namespace {

namespace fs = std::filesystem;
namespace StoreLog = VORA::Tracker::StoreLog;
using tessavine_test::readFile;
using tessavine_test::writeFile;
using namespace tessavine_test::store;
using VORA::Tracker::EventRef;
using VORA::Tracker::EventStore;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::TessavineContext;

std::int64_t now() { return VORA::Tracker::nowMilliseconds(); }

Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::string tooOldLine(std::size_t n) {
    return "[Analytics][Tessavine] backup file: " + std::to_string(n) + " saved event" + (n == 1 ? "" : "s") +
           " not restored: older than seven days";
}

// The log of a process that is gone, written as the store writes one.
std::string deadProcessLog(const std::vector<std::pair<std::uint64_t, std::string>>& added,
                           const std::vector<std::uint64_t>& removed,
                           const TessavineContext& context = sampleContext()) {
    std::string bytes;
    StoreLog::appendVersion(bytes);
    StoreLog::appendContext(bytes, context);
    for (const auto& [id, name] : added) {
        QueuedEvent event{now(), name};
        event.account = "u" + std::to_string(id);
        StoreLog::appendAdd(bytes, id, event);
    }
    for (std::uint64_t id : removed) StoreLog::appendRemove(bytes, id);
    return bytes;
}

class Store : public ::testing::Test {
protected:
    void SetUp() override { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true); }
    void TearDown() override { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false); }

    fs::path plain() const { return dir.path() / "TessavineSendEventBackup"; }
    fs::path temp() const { return dir.path() / "TessavineSendEventBackup.temp"; }

    tessavine_test::TempDir dir;
    tessavine_test::LogCapture log;
};

// --- The plain file at close ---------------------------------------------------

// A lone process leaves the folder as every earlier build did: the plain
// file alone, in its exact form.
TEST_F(Store, TheCloseFoldsWhatIsLeftIntoThePlainFileExactly) {
    OpenStore open(dir.path());
    ASSERT_EQ(logsIn(dir.path()).size(), 1u);  // its own, from the first restore on
    const std::int64_t t = now();
    QueuedEvent first{t, "first"};
    first.customAttributes = R"({"a":"x","b":2})";
    first.account = "user";
    keptEvent(*open.store, first);
    keep(*open.store, "sent");
    const EventRef dropped = keep(*open.store, "dropped");
    QueuedEvent anonymous{t + 2, "anonymous"};
    keptEvent(*open.store, anonymous);
    open.store->remove(2);  // the server took "sent"
    open.store->forget(dropped->storeId);
    open.close();

    EXPECT_EQ(namesIn(dir.path()), Names{"TessavineSendEventBackup"});
    EXPECT_EQ(readFile(plain()),
              plainFileWith(R"([{"customAttributes":{"a":"x","b":2},"eventName":"first","externalUserID":"user",)"
                            R"("extraGoalAttributes":null,"timestamp":)" + std::to_string(t) + "}," +
                            R"({"customAttributes":null,"eventName":"anonymous","extraGoalAttributes":null,)"
                            R"("timestamp":)" + std::to_string(t + 2) + "}]",
                            kFoldedContextJson));
    EXPECT_TRUE(log.lines().empty()) << log.text();

    // Read back, each keeps its account; the anonymous one goes as whoever
    // is signed in when it is sent.
    OpenStore again(dir.path());
    const std::vector<EventRef> restored = again.sink.events();
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0]->account, "user");
    EXPECT_EQ(restored[0]->customAttributes, R"({"a":"x","b":2})");
    EXPECT_EQ(restored[1]->account, "");
    EXPECT_EQ(readFile(plain()), "");  // adopted into the new store's log
}

TEST_F(Store, WhatWasSeenThroughLeavesNoFileBehind) {
    writeFile(plain(), plainFileWith("[" + eventJson("saved", now()) + "]"));
    OpenStore open(dir.path());
    ASSERT_EQ(open.sink.names(), Names{"saved"});
    EXPECT_FALSE(fs::exists(plain()));  // its event is in this store's log now
    open.store->remove(open.sink.events()[0]->storeId);
    const EventRef e = keep(*open.store, "e");
    open.store->remove(e->storeId);  // answered before the writer got to it
    open.close();
    EXPECT_EQ(namesIn(dir.path()), Names{});
}

// A purchase kept for retry is stored with the data it is sent with and
// read back as a purchase.
TEST_F(Store, APurchaseIsKeptWithItsData) {
    {
        OpenStore open(dir.path());
        auto revenue = std::make_shared<VORA::Tracker::TessavineRevenueData>();
        revenue->itemCount = 3;
        revenue->pid = "p1";
        revenue->price = 4.99f;
        revenue->title = "Gem";
        revenue->currency = "EUR";
        revenue->refId = "r1";
        QueuedEvent purchase{1700000000000, "buy"};
        purchase.revenue = revenue;
        purchase.account = "user";
        purchase.timestamp = now();
        keptEvent(*open.store, purchase);
        keep(*open.store, "plain");
    }
    const std::string text = readFile(plain());
    EXPECT_NE(text.find(R"({"customAttributes":null,"eventName":"buy","externalUserID":"user",)"
                        R"("extraGoalAttributes":null,"revenue":{"currency":"EUR","itemCount":3,"pid":"p1",)"
                        R"("price":4.989999771118164,"refId":"r1","title":"Gem"},"timestamp":)"),
              std::string::npos)
        << text;

    OpenStore again(dir.path());
    std::vector<EventRef> restored = again.sink.events();
    ASSERT_EQ(restored.size(), 2u);
    if (!restored[0]->revenue) std::swap(restored[0], restored[1]);  // purchases have a lane of their own
    ASSERT_NE(restored[0]->revenue, nullptr);
    EXPECT_EQ(restored[0]->eventName, "buy");
    EXPECT_EQ(restored[0]->revenue->itemCount, 3);
    EXPECT_EQ(restored[0]->revenue->pid, "p1");
    EXPECT_EQ(restored[0]->revenue->price, 4.99f);
    EXPECT_EQ(restored[0]->revenue->title, "Gem");
    EXPECT_EQ(restored[0]->revenue->currency, "EUR");
    EXPECT_EQ(restored[0]->revenue->refId, "r1");
    EXPECT_EQ(restored[1]->revenue, nullptr);
}

// --- What is restored -------------------------------------------------------------

// Whoever is signed in at the next start has no say over what is restored
// (each event keeps the account it was saved under); another application,
// version, zone or device has, and every event left behind is reported.
TEST_F(Store, RestoresOnlyForTheSameApplicationAndOnlyRecentEvents) {
    const std::int64_t t = now();
    const std::string events = "[" + eventJson("sixDays", t - 6 * kDayMs) + "," +
                               eventJson("eightDays", t - 8 * kDayMs) + "," + eventJson("future", t + 365 * kDayMs) +
                               "," + R"({"timestamp":)" + std::to_string(t) + "}]";
    const std::string otherApp = "[Analytics][Tessavine] backup file: 4 saved events not restored: saved for "
                                 "another application, version, zone or device";
    struct Case {
        const char* name;
        void (*change)(TessavineContext&);
        Names restored;
        Names lines;
    };
    const std::vector<Case> cases = {
        {"same", [](TessavineContext&) {}, {"sixDays", "future", ""}, {tooOldLine(1)}},
        {"otherAccount", [](TessavineContext& c) { c.externalUserID = "other"; }, {"sixDays", "future", ""},
         {tooOldLine(1)}},
        {"nobodySignedIn", [](TessavineContext& c) { c.externalUserID.clear(); }, {"sixDays", "future", ""},
         {tooOldLine(1)}},
        {"otherVersion", [](TessavineContext& c) { c.appVersion = "1.1"; }, {}, {otherApp}},
        {"otherZone", [](TessavineContext& c) { c.zoneType = 2; }, {}, {otherApp}},
        {"otherDevice", [](TessavineContext& c) { c.deviceUUID = "uuid2"; }, {}, {otherApp}},
        {"otherApplication", [](TessavineContext& c) { c.appId = "app2"; }, {}, {otherApp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        writeFile(plain(), plainFileWith(events));
        auto context = std::make_shared<VORA::Tracker::SharedContext>();
        context->update([&](TessavineContext& t) {
            t = sampleContext();
            c.change(t);
        });
        OpenStore open(dir.path(), context);
        Names accounts;
        for (const EventRef& event : open.sink.events()) accounts.push_back(event->account);
        EXPECT_EQ(open.sink.names(), c.restored);
        EXPECT_EQ(accounts, Names(c.restored.size(), "user"));  // saved before entries named theirs: the file's
        EXPECT_EQ(log.lines(), c.lines);
        for (const EventRef& event : open.sink.events()) open.store->remove(event->storeId);
    }
}

TEST_F(Store, TheTempCopyOfAnInterruptedWriteWins) {
    const std::string good = plainFileWith("[" + eventJson("kept", now()) + "]");
    writeFile(temp(), good);
    writeFile(plain(), good.substr(0, good.size() / 2));
    OpenStore open(dir.path());
    EXPECT_EQ(open.sink.names(), Names{"kept"});
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(log.lines().empty()) << log.text();
    open.close();
    EXPECT_EQ(readFile(plain()).find(R"("eventName":"kept")") != std::string::npos, true);
}

TEST_F(Store, BadContentIsReportedAndReplacedAtTheClose) {
    const std::string t = std::to_string(now());
    struct Case {
        const char* name;
        std::string text;
        std::string line;  // the first line's start; empty: no line
        std::size_t restored;
    };
    const std::vector<Case> cases = {
        {"notJson", "{not json", "Json parse error in backup file : ", 0},
        {"empty", "", "Json parse error in backup file : ", 0},
        {"array", "[1,2]", "Failed to parse backup file : the file holds no object", 0},
        {"noEvents", R"({"context":)" + std::string(kSampleContextJson) + "}",
         "Failed to parse backup file : the file has no \"events\" array", 0},
        {"contextNotObject", R"({"context":5,"events":[]})",
         "Failed to parse backup file : the file has no \"context\" object", 0},
        {"eventsNotArray", plainFileWith(R"({"eventName":"x"})"),
         "Failed to parse backup file : the file has no \"events\" array", 0},
        {"wrongKinds",
         plainFileWith(R"([{"eventName":5,"timestamp":"now"},7,null,{"timestamp":)" + t +
                       R"(,"eventName":"ok","customAttributes":[1]}])"),
         tooOldLine(3), 1},
        {"zoneAsText", plainFileWith("[]", R"({"zone":"0"})"), "", 0},
        {"tooDeep", plainFileWith("[" + std::string(2000, '[') + std::string(2000, ']') + "]"),
         "Json parse error in backup file : [JsonValue] nesting deeper than", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        writeFile(plain(), c.text);
        OpenStore open(dir.path());
        EXPECT_EQ(open.sink.names().size(), c.restored);
        const Names lines = log.lines();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << log.text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << log.text();
            EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        }
        for (const EventRef& event : open.sink.events()) open.store->remove(event->storeId);
        keep(*open.store, "new");
        open.close();
        EXPECT_NE(readFile(plain()).find(R"("eventName":"new")"), std::string::npos);
        fs::remove(plain());
    }
}

// Lines about lost events are shown even while core logging is off, as it
// is when the host starts the tracker.
TEST_F(Store, ALostFileIsReportedWithTheCoreLogOff) {
    VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
    const std::string whole = plainFileWith("[" + eventJson("e", now()) + "]");
    writeFile(plain(), whole.substr(0, whole.size() - 5));
    OpenStore open(dir.path());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Json parse error in backup file : ", 0), 0u) << log.lines()[0];
}

TEST_F(Store, AttributesNestedAsDeeplyAsACommandAllowsStillLoad) {
    // A command may nest 256 levels; its attributes start at the third.
    const int depth = VORA::Core::JsonValue::kMaxDepth - 2;
    const std::string attributes = std::string(depth, '[') + std::string(depth, ']');
    writeFile(plain(), plainFileWith(R"([{"customAttributes":)" + attributes + R"(,"eventName":"deep","timestamp":)" +
                                     std::to_string(now()) + "}]"));
    OpenStore open(dir.path());
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_EQ(open.sink.names(), Names{"deep"});
}

TEST_F(Store, AFileAboveTheSizeCapIsNotReadAndLeftAlone) {
    writeFile(plain(), plainFileWith("[" + eventJson("e", now()) + "]"));
    fs::resize_file(plain(), EventStore::kMaxPlainFileSize + 1);  // sparse: cheap
    {
        OpenStore open(dir.path());
        EXPECT_TRUE(open.sink.names().empty());
        EXPECT_EQ(log.lines(), Names{"Failed to parse backup file : " + plain().string() + ": larger than 67108864 "
                                     "bytes"});
    }
    EXPECT_EQ(fs::file_size(plain()), EventStore::kMaxPlainFileSize + 1);
}

// A stored purchase is posted again as it was made or not at all.
TEST_F(Store, ADamagedPurchaseIsRefusedWithALine) {
    const std::string t = std::to_string(now());
    const auto entry = [&](const std::string& revenue) {
        return R"({"eventName":"buy","revenue":)" + revenue + R"(,"timestamp":)" + t + "}";
    };
    struct Case {
        const char* name;
        std::string revenue;
        std::string why;  // empty: restored
    };
    const std::vector<Case> cases = {
        {"whole", R"({"currency":"EUR","itemCount":1,"pid":"p","price":2.99,"refId":"r","title":"t"})", ""},
        {"priceAsText", R"({"currency":"EUR","itemCount":1,"pid":"p","price":"2.99","refId":"r","title":"t"})",
         "its purchase has no numeric \"price\""},
        {"priceBeyondFloat", R"({"currency":"EUR","itemCount":1,"pid":"p","price":1e39,"refId":"r","title":"t"})",
         "its purchase's \"price\" is out of range"},
        {"emptyObject", "{}", "its purchase has no text \"pid\""},
        {"notAnObject", "[]", "its \"revenue\" is not an object"},
        {"itemCountBeyond32Bits",
         R"({"currency":"EUR","itemCount":4294967296,"pid":"p","price":1,"refId":"r","title":"t"})",
         "its purchase's \"itemCount\" is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        writeFile(plain(), plainFileWith("[" + entry(c.revenue) + "," + eventJson("after", std::stoll(t)) + "]"));
        OpenStore open(dir.path());
        if (c.why.empty()) {
            // Purchases come after the rest: they have a lane of their own.
            EXPECT_EQ(open.sink.names(), (Names{"after", "buy"}));
            EXPECT_TRUE(log.lines().empty()) << log.text();
        } else {
            EXPECT_EQ(open.sink.names(), Names{"after"});  // the rest of the file still comes back
            EXPECT_EQ(log.lines(), Names{"[Analytics][Tessavine] backup file: 1 saved event not restored: damaged "
                                         "entries (the first: " + c.why + ")"});
        }
        for (const EventRef& event : open.sink.events()) open.store->remove(event->storeId);
    }
}

// Nobody calls flush: what is kept reaches the log on the store's own, so a
// kill loses nothing that was queued a moment before.
TEST_F(Store, WhatIsKeptReachesTheLogWithoutAFlush) {
    OpenStore open(dir.path());
    const fs::path logPath = open.store->logPath();
    const auto logHolds = [&](const Names& expected) {
        return tessavine_test::waitUntil(
            [&] {
                Names live;
                for (const auto& entry : StoreLog::read(readFile(logPath)).live) live.push_back(entry.event.eventName);
                return live == expected;
            },
            std::chrono::seconds(60));
    };
    keep(*open.store, "first");
    EXPECT_TRUE(logHolds({"first"}));
    const EventRef second = keep(*open.store, "second");
    const EventRef third = keep(*open.store, "third");
    open.store->forget(second->storeId);  // dropped at the bound: after its addition
    EXPECT_TRUE(logHolds({"first", "third"}));
    open.store->remove(third->storeId);  // written before it returns
    Names live;
    for (const auto& entry : StoreLog::read(readFile(logPath)).live) live.push_back(entry.event.eventName);
    EXPECT_EQ(live, Names{"first"});
}

#ifndef _WIN32
// A flush to the device can take a second or more on a slow or loaded
// device. Additions and removals reach the log meanwhile: a kill during the
// flush loses nothing queued a moment before, and sends nothing again that
// the server had answered.
TEST_F(Store, TheLogIsWrittenWhileItIsFlushedToTheDevice) {
    OpenStore open(dir.path());
    const fs::path logPath = open.store->logPath();
    const auto live = [&] {
        Names names;
        for (const auto& entry : StoreLog::read(readFile(logPath)).live) names.push_back(entry.event.eventName);
        return names;
    };
    std::future<void> removal;  // waited for once the gate has opened again
    const FlushGate::Shut slowDevice(flushGate);
    const EventRef answered = keep(*open.store, "answered");
    ASSERT_TRUE(flushGate.waitForAFlush(tessavine_test::patience(std::chrono::seconds(60))))
        << "a log that changed is flushed";

    // The flush waits at the gate from here to the end of the test.
    removal = std::async(std::launch::async, [&] { open.store->remove(answered->storeId); });
    const bool removed =
        removal.wait_for(tessavine_test::patience(std::chrono::seconds(20))) == std::future_status::ready;
    EXPECT_TRUE(removed) << "a removal waits for the flush";
    keep(*open.store, "queued");
    EXPECT_TRUE(tessavine_test::waitUntil([&] { return live() == Names{"queued"}; }, std::chrono::seconds(20)))
        << "the log holds " << ::testing::PrintToString(live());
}
#endif

// --- Folders ---------------------------------------------------------------------

TEST_F(Store, AMissingFolderIsCreated) {
    const fs::path folder = dir.path() / "a" / "b";
    {
        OpenStore open(folder);
        EXPECT_TRUE(fs::is_directory(folder));
        keep(*open.store, "e");
    }
    EXPECT_EQ(restoredByANewStore(folder), Names{"e"});
}

// On Windows narrow path text is the ANSI code page, which cannot name these
// folders: a path that went through narrow text would point elsewhere.
TEST_F(Store, AFolderWithANonAsciiNameKeepsItsEvents) {
    for (const char* name : {u8"caf\u00e9", u8"caf\u00e9 \u03a9\u65e5"}) {
        SCOPED_TRACE(name);
        const fs::path folder = dir.path() / fs::u8path(name);
        fs::create_directories(folder);
        {
            OpenStore open(folder);
            EXPECT_EQ(open.store->logPath().parent_path(), folder);
            keep(*open.store, "held");
        }
        EXPECT_EQ(namesIn(folder), Names{"TessavineSendEventBackup"});
        EXPECT_EQ(restoredByANewStore(folder), Names{"held"});
    }
}

// One store per folder in a process: every holder shares it.
TEST_F(Store, EveryHolderOfAFolderSharesItsStore) {
    auto first = EventStore::forFolder(dir.path());
    auto second = EventStore::forFolder(dir.path());
    auto other = EventStore::forFolder(dir.path() / "other");
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
}

// --- Other processes' files ---------------------------------------------------------

// A process that was killed leaves its log: what it had added and not
// removed comes back, each event once, and the log is gone.
TEST_F(Store, TheLogOfAProcessThatIsGoneIsReplayedAndAdopted) {
    const fs::path dead = dir.path() / "TessavineSendEventBackup.00000000000000aa";
    writeFile(dead, deadProcessLog({{1, "one"}, {2, "two"}, {3, "three"}}, {2}));
    OpenStore open(dir.path());
    EXPECT_EQ(open.sink.names(), (Names{"one", "three"}));
    EXPECT_EQ(open.sink.events()[0]->account, "u1");
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(log.lines().empty()) << log.text();
    open.close();
    EXPECT_EQ(restoredByANewStore(dir.path()), (Names{"one", "three"}));
}

TEST_F(Store, ADamagedLogIsReportedAndWhatCameBeforeTheDamageRestored) {
    const fs::path dead = dir.path() / "TessavineSendEventBackup.00000000000000bb";
    std::string bytes = deadProcessLog({{1, "one"}, {2, "two"}}, {});
    const std::size_t second = bytes.find("+2 ") - StoreLog::kHeaderSize;  // where the record of "+2" begins
    std::string damaged = bytes;
    damaged[bytes.find("+2 ") + 10] ^= 0x04;
    writeFile(dead, damaged);
    OpenStore open(dir.path());
    EXPECT_EQ(open.sink.names(), Names{"one"});
    EXPECT_EQ(log.lines(), Names{"[Analytics][Tessavine] backup log " + dead.string() + " is damaged at byte " +
                                 std::to_string(second) +
                                 " (a record whose checksum does not match): the records after it are lost"});

    // Cut short, as a crash mid-write leaves it: no report, the same events.
    log.clear();
    open.close();
    fs::remove(plain());
    writeFile(dead, bytes.substr(0, bytes.size() - 3));
    EXPECT_EQ(restoredByANewStore(dir.path()), Names{"one"});
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// Each addition belongs to the context recorded before it: only those of
// this application come back, and the rest are counted.
TEST_F(Store, ALogsEventsAreMatchedByTheContextTheyWereQueuedUnder) {
    TessavineContext older = sampleContext();
    older.appVersion = "0.9";
    std::string bytes = deadProcessLog({{1, "old"}}, {}, older);
    StoreLog::appendContext(bytes, sampleContext());
    StoreLog::appendAdd(bytes, 2, QueuedEvent{now(), "current"});
    writeFile(dir.path() / "TessavineSendEventBackup.00000000000000ee", bytes);
    OpenStore open(dir.path());
    EXPECT_EQ(open.sink.names(), Names{"current"});
    EXPECT_EQ(log.lines(), Names{"[Analytics][Tessavine] backup file: 1 saved event not restored: saved for another "
                                 "application, version, zone or device"});
}

// The previous design's files (a running plain file and its journal, a
// sharing process's file and its journal, a file saved at a process's end)
// load once and are folded in.
TEST_F(Store, ThePreviousDesignsFilesLoadOnceAndAreFoldedIn) {
    const std::string t = std::to_string(now());
    const auto entry = [&](const std::string& name) {
        return R"({"eventName":")" + name + R"(","timestamp":)" + t + "}";
    };
    const std::string context = kSampleContextJson;
    writeFile(plain(), R"({"context":)" + context + R"(,"deferred":1,"events":[)" + entry("held") + "," +
                           entry("sent") + R"(],"generation":41})");
    writeFile(dir.path() / "TessavineSendEventBackup.journal",
              "#41\n-R\n+BR" + entry("journaled") + "\n=\n+BR" + entry("cutShort"));
    writeFile(dir.path() / "TessavineSendEventBackup.guest3",
              R"({"context":)" + context + R"(,"events":[)" + entry("guest") + R"(],"generation":5})");
    writeFile(dir.path() / "TessavineSendEventBackup.guest3.journal", "#5\n+BR" + entry("guestJournal") + "\n=\n");
    writeFile(dir.path() / "TessavineSendEventBackup.exit-1f2e", plainFileWith("[" + entry("atExit") + "]"));

    {
        OpenStore open(dir.path());
        Names names = open.sink.names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (Names{"atExit", "guest", "guestJournal", "held", "journaled"}));
        EXPECT_TRUE(log.lines().empty()) << log.text();
        Names left = namesIn(dir.path());
        EXPECT_EQ(left.size(), 1u);  // the store's own log alone
    }
    EXPECT_EQ(namesIn(dir.path()), Names{"TessavineSendEventBackup"});
    EXPECT_EQ(readFile(plain()).find("generation"), std::string::npos);
    Names again = restoredByANewStore(dir.path());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, (Names{"atExit", "guest", "guestJournal", "held", "journaled"}));
}

// An older build running beside this one wrote its running form meanwhile:
// that is not this build's to rewrite, so the close leaves its own events in
// its log, and the next start takes in both.
TEST_F(Store, TheCloseLeavesAnOlderBuildsRunningFileAlone) {
    const std::string running = R"({"context":)" + std::string(kSampleContextJson) + R"(,"deferred":0,"events":[)" +
                                eventJson("older", now()) + R"(],"generation":3})";
    {
        OpenStore open(dir.path());
        keep(*open.store, "mine");
        writeFile(plain(), running);
    }
    EXPECT_EQ(readFile(plain()), running);
    ASSERT_EQ(logsIn(dir.path()).size(), 1u);
    EXPECT_EQ(sorted(restoredByANewStore(dir.path())), (Names{"mine", "older"}));
}

// --- Things at a store name ------------------------------------------------------

// Whatever sits at a name the store uses, it neither hangs on it nor writes
// through it: it is reported once, left as it is, and the store goes on
// with its log; what it keeps is there for the next start.
TEST_F(Store, SomethingElseAtAStoreNameIsReportedAndSteppedAround) {
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs and symbolic links as a test can make them are POSIX";
#else
    const fs::path outside = dir.path() / "outside";
    struct Case {
        const char* name;
        const char* at;  // the name in the folder
        void (*make)(const fs::path& at, const fs::path& outside);
        bool reported;
    };
    const auto folder = [](const fs::path& at, const fs::path&) { fs::create_directory(at); };
    const std::vector<Case> cases = {
        {"fifo", "TessavineSendEventBackup", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); },
         true},
        {"danglingLink", "TessavineSendEventBackup",
         [](const fs::path& at, const fs::path& o) { fs::create_symlink(o, at); }, true},
        {"linkToAFile", "TessavineSendEventBackup",
         [](const fs::path& at, const fs::path& o) {
             writeFile(o, plainFileWith("[" + eventJson("notOurs", now()) + "]"));
             fs::create_symlink(o, at);
         },
         true},
        {"directoryAtThePlainName", "TessavineSendEventBackup", folder, true},
        {"directoryAtALogName", "TessavineSendEventBackup.00000000000000cc", folder, true},
        {"directoryAtTheTempName", "TessavineSendEventBackup.temp", folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        fs::remove_all(outside);
        const fs::path at = dir.path() / c.at;
        c.make(at, outside);
        const fs::file_type kind = fs::symlink_status(at).type();
        // A FIFO opened the ordinary way would wait here for a writer.
        auto opened = std::async(std::launch::async, [&] {
            OpenStore open(dir.path());
            keep(*open.store, "e");
            open.store->flush();
            return open.sink.names();
        });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(opened.get(), Names{});
        const Names lines = log.lines();
        if (c.reported) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], "Failed to parse backup file : " + at.string() +
                                    " is not a regular file: it is not read, and is stepped around");
        }
        EXPECT_EQ(fs::symlink_status(at).type(), kind);  // left as it was
        if (std::string(c.name) == "danglingLink") {
            EXPECT_FALSE(fs::exists(outside));
        }
        if (std::string(c.name) == "linkToAFile") {
            EXPECT_NE(readFile(outside).find("notOurs"), std::string::npos);
        }

        // The event was kept somewhere the next start reads.
        fs::remove_all(at);
        EXPECT_EQ(restoredByANewStore(dir.path()), Names{"e"});
        fs::remove(plain());
    }
#endif
}

// A directory at the name the close stages the plain file under: the fold
// steps around it, and nothing is lost.
TEST_F(Store, ADirectoryAtTheStagingNameLosesNothing) {
    fs::path staging;
    {
        OpenStore open(dir.path());
        keep(*open.store, "e");
        staging = open.store->logPath();
        staging += ".new";
        fs::create_directory(staging);
    }
    EXPECT_TRUE(fs::is_directory(staging));
    fs::remove(staging);
    EXPECT_EQ(restoredByANewStore(dir.path()), Names{"e"});
}

}  // namespace

// Over a long outage events come and go: the log is rewritten from what it
// keeps once it is several times that, and the rewrite loses nothing.
TEST_F(Store, TheLogIsRewrittenFromWhatItKeepsOnceItOutgrowsIt) {
    const std::string attributes = '"' + std::string(10000, 'x') + '"';
    Names kept;
    {
        OpenStore open(dir.path());
        std::vector<EventRef> events;
        for (int i = 0; i < 300; ++i) {
            events.push_back(keptEvent(*open.store, QueuedEvent{now(), "e" + std::to_string(i), attributes}));
        }
        open.store->flush();
        const fs::path logPath = open.store->logPath();
        const std::uintmax_t grown = fs::file_size(logPath);
        ASSERT_GT(grown, 2u << 20);
        for (int i = 0; i < 300; ++i) {
            if (i % 30 == 0) {
                kept.push_back(events[i]->eventName);
            } else {
                open.store->remove(events[i]->storeId);
            }
        }
        keep(*open.store, "last");  // wakes the writer
        kept.push_back("last");
        // On Windows the name is briefly missing while the rewrite takes it.
        ASSERT_TRUE(tessavine_test::waitUntil(
            [&] {
                std::error_code missing;
                const std::uintmax_t size = fs::file_size(logPath, missing);
                return !missing && size < grown / 4;
            },
            std::chrono::seconds(120)));
        EXPECT_EQ(open.store->logPath(), logPath);  // the same name, rewritten
        EXPECT_FALSE(fs::exists(logPath.string() + ".new"));
        Names live;
        for (const auto& entry : StoreLog::read(readFile(logPath)).live) live.push_back(entry.event.eventName);
        EXPECT_EQ(live, kept);
    }
    EXPECT_EQ(restoredByANewStore(dir.path()), kept);
}

TEST_F(Store, WithoutAFolderTheStoreWorksInTheCurrentDirectory) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    writeFile(plain(), plainFileWith("[" + eventJson("here", now()) + "]"));
    {
        OpenStore open(fs::path{});
        EXPECT_EQ(open.sink.names(), Names{"here"});
        EXPECT_EQ(open.store->logPath().parent_path(), fs::path());
        keep(*open.store, "next");
    }
    fs::current_path(previous);
    EXPECT_NE(readFile(plain()).find(R"("eventName":"next")"), std::string::npos);
}

// A directory at the name a rewrite is staged under: said once, the log
// stays in use and takes later events.
TEST_F(Store, ADirectoryAtTheRewritesNameLeavesTheLogInUse) {
    const std::string attributes = '"' + std::string(10000, 'x') + '"';
    OpenStore open(dir.path());
    std::vector<EventRef> events;
    for (int i = 0; i < 300; ++i) {
        events.push_back(keptEvent(*open.store, QueuedEvent{now(), "e" + std::to_string(i), attributes}));
    }
    open.store->flush();
    const fs::path logPath = open.store->logPath();
    fs::create_directory(logPath.string() + ".new");
    for (int i = 1; i < 300; ++i) open.store->remove(events[i]->storeId);
    keep(*open.store, "wake");
    const std::string line = "[Analytics][Tessavine] backup log " + logPath.string() + " is not rewritten: ";
    ASSERT_TRUE(tessavine_test::waitUntil(
        [&] { return log.text().find(line) != std::string::npos; }, std::chrono::seconds(120)))
        << log.text();
    keep(*open.store, "after");
    open.store->flush();
    Names live;
    for (const auto& entry : StoreLog::read(readFile(logPath)).live) live.push_back(entry.event.eventName);
    EXPECT_EQ(live, (Names{"e0", "wake", "after"}));
    EXPECT_TRUE(fs::is_directory(logPath.string() + ".new"));
    const std::string text = log.text();
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

// The close waits a bounded time for a plain file another holder has
// locked; then its events stay in its log for the next start.
TEST_F(Store, TheCloseNeverWaitsWithoutBoundForThePlainFile) {
    writeFile(plain(), plainFileWith("[]", kFoldedContextJson));
    VORA::Platform::StoreFile holder;
    {
        OpenStore open(dir.path());  // adopts and removes the file: make another
        writeFile(plain(), plainFileWith("[]", kFoldedContextJson));
        std::string reason;
        ASSERT_EQ(VORA::Platform::StoreFile::openLocked(plain(), holder, reason),
                  VORA::Platform::StoreFile::Result::Done)
            << reason;
        keep(*open.store, "e");
    }
    ASSERT_EQ(logsIn(dir.path()).size(), 1u);
    EXPECT_NE(log.text().find("[Analytics][Tessavine] backup: 1 event stay in " + logsIn(dir.path())[0].string() +
                              " for the next start"),
              std::string::npos)
        << log.text();
    holder.close();
    EXPECT_EQ(restoredByANewStore(dir.path()), Names{"e"});
}

// --- What changes the process: in a child ----------------------------------------

#ifndef _WIN32
namespace {

std::string modeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(status.st_mode & 07777u));
    return text;
}

std::optional<std::pair<uid_t, gid_t>> otherUser() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
    return std::make_pair(nobody->pw_uid, nobody->pw_gid);
}

bool becomeUser(const std::pair<uid_t, gid_t>& user) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.second) == 0 && ::setuid(user.first) == 0;
}

void put(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

std::string joined(const Names& names) {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text;
}

}  // namespace

TEST_F(Store, FilesAreReadableByTheirOwnerAloneWhateverTheUmask) {
    const tessavine_test::ChildOutcome outcome = tessavine_test::runInChild([&](int fd) {
        ::umask(0);
        std::string modes;
        {
            OpenStore open(dir.path());
            keep(*open.store, "e");
            open.store->flush();
            modes = modeOf(open.store->logPath());
        }
        put(fd, modes + " " + modeOf(plain()));
        return 0;
    });
    ASSERT_TRUE(outcome.exitedWith(0)) << outcome.describe();
    EXPECT_EQ(outcome.report, "600 600");
}

// A full disk (here: the file-size limit, which fails a write the same way)
// in the middle of a record: the log is cut back to its last whole record,
// the event waits in memory, said once, and reaches the log once there is
// room. A kill then loses nothing.
TEST_F(Store, ADiskFullInTheMiddleOfARecordLeavesTheLogWholeAndLaterWritesSucceed) {
    const tessavine_test::ChildOutcome outcome = tessavine_test::runInChild([&](int fd) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit unlimited {};
        if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 10;
        OpenStore open(dir.path());
        keep(*open.store, "before");
        open.store->flush();
        const fs::path logPath = open.store->logPath();
        const std::uintmax_t whole = fs::file_size(logPath);
        struct rlimit small = unlimited;
        small.rlim_cur = whole + 100;  // room for a part of the next record
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 11;
        QueuedEvent big{now(), "big", '"' + std::string(4000, 'x') + '"'};
        keptEvent(*open.store, big);
        open.store->flush();
        open.store->flush();  // tried again: still no room
        const std::string during = readFile(logPath);
        const StoreLog::Content read = StoreLog::read(during);
        std::string report = std::to_string(during.size() == whole) + " " + std::to_string(read.damage.empty()) +
                             " " + std::to_string(read.live.size()) + "\n";
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 12;
        keep(*open.store, "after");
        open.store->flush();
        Names live;
        for (const auto& entry : StoreLog::read(readFile(logPath)).live) live.push_back(entry.event.eventName);
        put(fd, report + joined(live) + "--\n" + log.text());
        return 0;  // as a kill would end it: the log stays
    });
    ASSERT_TRUE(outcome.exitedWith(0)) << outcome.describe();
    const std::string report = outcome.report;
    EXPECT_EQ(report.substr(0, report.find("--\n")), "1 1 1\nbefore\nbig\nafter\n");
    const std::string lines = report.substr(report.find("--\n") + 3);
    EXPECT_NE(lines.find("Failed to write backup file \n"), std::string::npos) << lines;
    const std::string full = "cannot be written (is the disk full?): the events stay in memory and are written "
                             "once it can be";
    EXPECT_NE(lines.find(full), std::string::npos) << lines;
    EXPECT_EQ(lines.find(full), lines.rfind(full)) << "said once: " << lines;

    EXPECT_EQ(restoredByANewStore(dir.path()), (Names{"before", "big", "after"}));
}

// Another user's files are never destroyed: a process that cannot read
// them says so and leaves them exactly as they are, and its own events
// survive in a log of its own, for a process that can read it all.
TEST_F(Store, AnotherUsersFilesAreLeftExactlyAsTheyWereAndItsOwnEventsSurvive) {
    const auto user = otherUser();
    if (!user) GTEST_SKIP() << "acting as a second user needs root and a 'nobody' user";
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path rootLog = dir.path() / "TessavineSendEventBackup.00000000000000dd";
    writeFile(plain(), plainFileWith("[" + eventJson("rootPlain", now()) + "]"));
    writeFile(rootLog, deadProcessLog({{1, "rootLog"}}, {}));
    for (const fs::path& file : {plain(), rootLog}) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const std::string plainBefore = readFile(plain());
    const std::string logBefore = readFile(rootLog);

    const tessavine_test::ChildOutcome outcome = tessavine_test::runInChild([&](int fd) {
        if (!becomeUser(*user)) return 10;
        log.clear();
        Names restored;
        std::string own;
        {
            OpenStore open(dir.path());
            restored = open.sink.names();
            keep(*open.store, "mine");
            open.store->flush();
            own = open.store->logPath().string();
        }
        put(fd, std::to_string(restored.size()) + "\n" + own + "\n" + log.text());
        return 0;
    });
    ASSERT_TRUE(outcome.exitedWith(0)) << outcome.describe();
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = outcome.report.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(outcome.report.substr(at, end - at));
    }
    ASSERT_GE(lines.size(), 2u) << outcome.report;
    EXPECT_EQ(lines[0], "0");
    const fs::path own = lines[1];
    const std::string text = outcome.report;
    for (const fs::path& file : {plain(), rootLog}) {
        SCOPED_TRACE(file.string());
        EXPECT_NE(text.find("[Analytics][Tessavine] backup file " + file.string() + ": "), std::string::npos) << text;
        EXPECT_EQ(modeOf(file), "600");
    }
    EXPECT_NE(text.find("Failed to parse backup file : the file cannot be read\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; it is left alone\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Analytics][Tessavine] backup: 1 event stay in " + own.string() + " for the next start"),
              std::string::npos)
        << text;
    EXPECT_EQ(readFile(plain()), plainBefore);
    EXPECT_EQ(readFile(rootLog), logBefore);

    // Its log is its own, and holds its event.
    struct stat status {};
    ASSERT_EQ(::stat(own.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user->first);
    const StoreLog::Content mine = StoreLog::read(readFile(own));
    ASSERT_EQ(mine.live.size(), 1u);
    EXPECT_EQ(mine.live[0].event.eventName, "mine");

    // A process that can read everything restores everything, once.
    EXPECT_EQ(sorted(restoredByANewStore(dir.path())), (Names{"mine", "rootLog", "rootPlain"}));
    EXPECT_EQ(namesIn(dir.path()), Names{"TessavineSendEventBackup"});
}

// A folder the process cannot write: said once, at start; the saved events
// are restored once, and a handler that joins later is not given them again.
TEST_F(Store, AFolderThatCannotBeWrittenIsReportedOnceAndItsEventsRestoredOnce) {
    const auto user = otherUser();
    if (!user) GTEST_SKIP() << "acting as a second user needs root and a 'nobody' user";
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path folder = dir.path() / "readonly";
    fs::create_directory(folder);  // root's, 0755: the other user may only read it
    const fs::path file = folder / "TessavineSendEventBackup";
    writeFile(file, plainFileWith("[" + eventJson("saved1", now()) + "," + eventJson("saved2", now()) + "]"));
    ASSERT_EQ(::chown(file.c_str(), user->first, user->second), 0);
    const std::string before = readFile(file);

    const tessavine_test::ChildOutcome outcome = tessavine_test::runInChild([&](int fd) {
        if (!becomeUser(*user)) return 10;
        log.clear();
        std::string report;
        {
            OpenStore open(folder);
            report += joined(open.sink.names()) + "--\n";
            RecordingSink later;
            open.store->attach(&later, open.context);
            open.store->waitForFirstRestore();
            keep(*open.store, "mine");
            open.store->flush();
            keep(*open.store, "mine2");
            open.store->flush();
            report += std::to_string(later.names().size()) + "\n--\n";
            open.store->detach(&later);
        }
        put(fd, report + log.text());
        return 0;
    });
    ASSERT_TRUE(outcome.exitedWith(0)) << outcome.describe();
    const std::string& report = outcome.report;
    EXPECT_EQ(report.substr(0, report.find("--\n")), "saved1\nsaved2\n");
    EXPECT_NE(report.find("--\n0\n--\n"), std::string::npos) << report;
    const std::string once = "saved events are sent again at every start until the folder can be written";
    EXPECT_NE(report.find(once), std::string::npos) << report;
    EXPECT_EQ(report.find(once), report.rfind(once)) << report;
    EXPECT_EQ(readFile(file), before);
}
// A disk full at start: the saved events are restored but cannot reach the
// log, so their file stays. Once there is room, the close must not fold that
// file's events in a second time: what was sent stays sent, and what was not
// is there once.
TEST_F(Store, AFileThatCouldNotBeRemovedAtStartIsNotFoldedInTwice) {
    writeFile(plain(), plainFileWith("[" + eventJson("sent", now()) + "," + eventJson("unsent", now()) + "]"));
    const tessavine_test::ChildOutcome outcome = tessavine_test::runInChild([&](int fd) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit unlimited {};
        if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 10;
        struct rlimit small = unlimited;
        small.rlim_cur = 64;  // the log's first record, no more
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 11;
        OpenStore open(dir.path());
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 12;
        for (const EventRef& event : open.sink.events()) {
            if (event->eventName == "sent") open.store->remove(event->storeId);
        }
        keep(*open.store, "new");
        put(fd, joined(open.sink.names()));
        return 0;
    });
    ASSERT_TRUE(outcome.exitedWith(0)) << outcome.describe();
    ASSERT_EQ(outcome.report, "sent\nunsent\n");
    Names left = restoredByANewStore(dir.path());
    EXPECT_EQ(sorted(left), (Names{"new", "unsent"}));
}
#endif

namespace {

// A name the JSON writer cannot print (never from a command, whose text is
// checked UTF-8) must not take the events around it down with it.
TEST_F(Store, AnEventThatCannotBePrintedSpoilsNoOther) {
    {
        OpenStore open(dir.path());
        keep(*open.store, "before");
        open.store->flush();
        keep(*open.store, std::string("\xff\xfe"));
        keep(*open.store, "after");
        open.store->flush();
    }
    Names names = restoredByANewStore(dir.path());
    EXPECT_EQ(names, (Names{"before", "after"}));
}

}  // namespace
