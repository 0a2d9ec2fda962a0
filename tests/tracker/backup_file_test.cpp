// The backup file in a folder of the test's: its exact form, the recovery of
// an interrupted write, what is restored and what is not, and bad content.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <csignal>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "platform/durable_file.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tracker/backup_file.h"
#include "tracker/tessavine_atomic_queue.h"
#include "vora/core/logger.h"

namespace {

namespace fs = std::filesystem;
using VORA::Core::JsonValue;
using VORA::Tracker::BackupFile;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineAtomicQueue;
using VORA::Tracker::TessavineContext;
using Names = std::vector<std::string>;

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

using tessavine_test::readFile;
using tessavine_test::writeFile;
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

constexpr char kSampleContextJson[] =
    R"({"analyticsId":"an","appVersion":"1.0","appid":"app","deviceUUID":"uuid","did":"d",)"
    R"("externalUserID":"user","launchPlatform":"steam","serverId":"srv","voraCountry":"KR","zone":0})";

class Backup : public ::testing::Test {
protected:
    void SetUp() override {
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true);
        context->update([](TessavineContext& c) { c = sampleContext(); });
    }
    void TearDown() override { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false); }

    fs::path file() const { return dir.path() / "TessavineSendEventBackup"; }
    fs::path temp() const { return dir.path() / "TessavineSendEventBackup.temp"; }

    // A file for the current context holding the given events text.
    static std::string fileWith(const std::string& eventsJson,
                                const std::string& contextJson = kSampleContextJson) {
        return R"({"context":)" + contextJson + R"(,"events":)" + eventsJson + "}";
    }
    static std::string eventJson(const std::string& name, std::int64_t timestamp) {
        return R"({"eventName":")" + name + R"(","timestamp":)" + std::to_string(timestamp) + "}";
    }

    void load() { backup.load(queue, false, {}); }
    Names queued() {
        Names names;
        while (queue->hasEvents(true)) names.push_back(queue->pop(true).eventName);
        return names;
    }
    void push(const std::string& name) {
        queue->push(QueuedEvent{VORA::Tracker::nowMilliseconds(), name}, true, {});
    }

    tessavine_test::TempDir dir;
    tessavine_test::LogCapture log;
    std::shared_ptr<SharedContext> context = std::make_shared<SharedContext>();
    std::shared_ptr<TessavineAtomicQueue> queue = std::make_shared<TessavineAtomicQueue>(context);
    BackupFile backup{dir.path()};
};

TEST_F(Backup, SaveWritesTheExactFormAndOnlyWhenTheQueueChanged) {
    load();
    EXPECT_EQ(backup.path(), file().string());
    JsonValue attributes = JsonValue::makeObject();
    attributes["b"] = 2;
    attributes["a"] = "x";
    queue->push(VORA::Tracker::makeQueuedEvent(1700000000000, "first", attributes, JsonValue()), true, {});

    backup.saveFinal(queue);  // the plain form, as at unload
    EXPECT_EQ(readFile(file()),
              fileWith(R"([{"customAttributes":{"a":"x","b":2},"eventName":"first",)"
                       R"("extraGoalAttributes":null,"timestamp":1700000000000}])"));
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(queue->dirty());

    writeFile(file(), "unchanged");
    backup.saveFinal(queue);  // nothing changed since the last write
    EXPECT_EQ(readFile(file()), "unchanged");
    EXPECT_TRUE(log.lines().empty());
}

// The save reuses its buffer: a shorter file after a longer one must hold
// nothing of the longer one.
TEST_F(Backup, AShorterSaveAfterALongerOneIsExact) {
    load();
    queue->push(QueuedEvent{1, "kept"}, true, {});
    queue->setScope(VORA::Tracker::ALL);
    queue->push(QueuedEvent{2, std::string(5000, 'x')}, false, {});
    backup.saveFinal(queue);
    ASSERT_GT(readFile(file()).size(), 5000u);

    queue->pop(true);  // the long held event leaves first
    backup.saveFinal(queue);
    EXPECT_EQ(readFile(file()), fileWith(R"([{"customAttributes":null,"eventName":"kept",)"
                                         R"("extraGoalAttributes":null,"timestamp":1}])"));
}

// A purchase kept for retry is stored with the data it is sent with and read
// back as a purchase, never held behind the gate; an entry without that data,
// as every file written before, reads as an ordinary event.
TEST_F(Backup, APurchaseIsStoredWithItsDataAndReadBackAsAPurchase) {
    load();
    const std::int64_t now = VORA::Tracker::nowMilliseconds();
    VORA::Tracker::TessavineRevenueData revenue;
    revenue.itemCount = 3;
    revenue.pid = "p1";
    revenue.price = 4.99f;
    revenue.title = "Gem";
    revenue.currency = "EUR";
    revenue.refId = "r1";
    QueuedEvent purchase{now, "buy"};
    purchase.revenue = std::make_shared<const VORA::Tracker::TessavineRevenueData>(revenue);
    queue->push(std::move(purchase), true, {});
    queue->push(QueuedEvent{now, "plain"}, true, {});
    backup.saveFinal(queue);
    EXPECT_EQ(readFile(file()),
              fileWith(R"([{"customAttributes":null,"eventName":"buy","extraGoalAttributes":null,)"
                       R"("revenue":{"currency":"EUR","itemCount":3,"pid":"p1","price":4.989999771118164,)"
                       R"("refId":"r1","title":"Gem"},"timestamp":)" + std::to_string(now) + "}," +
                       R"({"customAttributes":null,"eventName":"plain","extraGoalAttributes":null,)"
                       R"("timestamp":)" + std::to_string(now) + "}]"));

    auto restored = std::make_shared<TessavineAtomicQueue>(context);
    restored->setScope(VORA::Tracker::ALL);
    BackupFile(dir.path()).load(restored, false, {});
    EXPECT_EQ(restored->readySize(), 1u);  // the purchase: never behind the gate
    EXPECT_EQ(restored->deferredSize(), 1u);
    const QueuedEvent first = restored->pop(true);
    const QueuedEvent second = restored->pop(true);
    const QueuedEvent& back = first.revenue ? first : second;
    const QueuedEvent& plain = first.revenue ? second : first;
    ASSERT_NE(back.revenue, nullptr);
    EXPECT_EQ(back.eventName, "buy");
    EXPECT_EQ(back.timestamp, now);
    EXPECT_EQ(back.revenue->itemCount, 3);
    EXPECT_EQ(back.revenue->pid, "p1");
    EXPECT_EQ(back.revenue->price, 4.99f);
    EXPECT_EQ(back.revenue->title, "Gem");
    EXPECT_EQ(back.revenue->currency, "EUR");
    EXPECT_EQ(back.revenue->refId, "r1");
    EXPECT_EQ(plain.eventName, "plain");
    EXPECT_EQ(plain.revenue, nullptr);
}

TEST_F(Backup, AnEmptyQueueRemovesTheFile) {
    writeFile(file(), fileWith("[" + eventJson("e", VORA::Tracker::nowMilliseconds()) + "]"));
    load();
    EXPECT_EQ(queued(), Names{"e"});
    backup.save(queue);
    EXPECT_FALSE(fs::exists(file()));
}

// Whoever is signed in at the next start has no say over what is restored
// (each event keeps the account it was saved under); another application,
// version, zone or device has, and every event left behind is reported.
TEST_F(Backup, RestoresOnlyForTheSameApplicationAndOnlyRecentEvents) {
    const std::int64_t now = VORA::Tracker::nowMilliseconds();
    const std::string events = "[" + eventJson("sixDays", now - 6 * kDayMs) + "," +
                               eventJson("eightDays", now - 8 * kDayMs) + "," +
                               R"({"timestamp":)" + std::to_string(now) + "}]";
    const std::string tooOld = "[Analytics][Tessavine] backup file: 1 saved event not restored: older than seven days";
    const std::string otherApp = "[Analytics][Tessavine] backup file: 3 saved events not restored: saved for "
                                 "another application, version, zone or device";
    struct Case {
        const char* name;
        void (*change)(TessavineContext&);
        Names restored;
        Names lines;
    };
    const std::vector<Case> cases = {
        {"same", [](TessavineContext&) {}, {"sixDays", ""}, {tooOld}},
        {"otherAccount", [](TessavineContext& c) { c.externalUserID = "other"; }, {"sixDays", ""}, {tooOld}},
        {"nobodySignedIn", [](TessavineContext& c) { c.externalUserID.clear(); }, {"sixDays", ""}, {tooOld}},
        {"otherVersion", [](TessavineContext& c) { c.appVersion = "1.1"; }, {}, {otherApp}},
        {"otherZone", [](TessavineContext& c) { c.zoneType = 2; }, {}, {otherApp}},
        {"otherDevice", [](TessavineContext& c) { c.deviceUUID = "uuid2"; }, {}, {otherApp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        writeFile(file(), fileWith(events));
        auto ctx = std::make_shared<SharedContext>();
        ctx->update([&](TessavineContext& t) { t = sampleContext(); c.change(t); });
        auto q = std::make_shared<TessavineAtomicQueue>(ctx);
        BackupFile(dir.path()).load(q, false, {});
        Names names;
        Names accounts;
        while (q->hasEvents(true)) {
            const QueuedEvent event = q->pop(true);
            names.push_back(event.eventName);
            accounts.push_back(event.account);
        }
        EXPECT_EQ(names, c.restored);
        EXPECT_EQ(accounts, Names(c.restored.size(), "user"));  // the file's account
        EXPECT_EQ(log.lines(), c.lines);
    }
}

// An entry's own account wins over the file's; an empty one is the account
// of the moment of sending, as for an event queued in this run.
TEST_F(Backup, EachEntryKeepsItsAccountThroughASaveAndALoad) {
    load();
    QueuedEvent pinned{VORA::Tracker::nowMilliseconds(), "pinned"};
    pinned.account = "someone \"else\"";
    queue->push(std::move(pinned), true, {});
    push("free");
    backup.save(queue);
    EXPECT_NE(readFile(file()).find(R"("eventName":"pinned","externalUserID":"someone \"else\"",)"),
              std::string::npos)
        << readFile(file());

    context->update([](TessavineContext& c) { c.externalUserID.clear(); });
    auto q = std::make_shared<TessavineAtomicQueue>(context);
    BackupFile(dir.path()).load(q, false, {});
    EXPECT_EQ(q->pop(true).account, "someone \"else\"");
    EXPECT_EQ(q->pop(true).account, "user");  // saved while "user" was signed in
}

TEST_F(Backup, RestoredEventsAreSortedIntoLanesAgain) {
    const std::int64_t now = VORA::Tracker::nowMilliseconds();
    writeFile(file(), fileWith("[" + eventJson("held", now) + "," + eventJson("free", now) + "]"));
    queue->setScope(VORA::Tracker::INCLUDE);
    backup.load(queue, false, {"HELD"});
    EXPECT_EQ(queue->deferredSize(), 1u);
    EXPECT_EQ(queue->readySize(), 1u);
    EXPECT_TRUE(queue->dirty());
    EXPECT_TRUE(fs::exists(file()));  // left in place until the next save
}

TEST_F(Backup, TheTempCopyWinsOverADamagedFile) {
    const std::string good = fileWith("[" + eventJson("kept", VORA::Tracker::nowMilliseconds()) + "]");
    writeFile(temp(), good);
    writeFile(file(), good.substr(0, good.size() / 2));
    load();
    EXPECT_EQ(readFile(file()), good);
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_EQ(queued(), Names{"kept"});
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Backup, BadContentIsLoggedAndReplacedByTheNextSave) {
    const std::string now = std::to_string(VORA::Tracker::nowMilliseconds());
    struct Case {
        const char* name;
        std::string text;
        std::string logPrefix;  // empty: no message
        std::size_t restored;
    };
    const std::vector<Case> cases = {
        {"notJson", "{not json", "Json parse error in backup file : ", 0},
        {"empty", "", "Json parse error in backup file : ", 0},
        // A file of the wrong shape is reported, not skipped in silence.
        {"array", "[1,2]", "Failed to parse backup file : the file holds no object", 0},
        {"noEvents", fileWith("[]").substr(0, fileWith("[]").find(R"(,"events")")) + "}",
         "Failed to parse backup file : the file has no \"events\" array", 0},
        {"contextNotObject", R"({"context":5,"events":[]})",
         "Failed to parse backup file : the file has no \"context\" object", 0},
        {"eventsNotArray", fileWith(R"({"eventName":"x"})"),
         "Failed to parse backup file : the file has no \"events\" array", 0},
        {"wrongKinds", fileWith(R"([{"eventName":5,"timestamp":"now"},7,null,{"timestamp":)" + now +
                                R"(,"eventName":"ok","customAttributes":[1]}])"),
         "[Analytics][Tessavine] backup file: 3 saved events not restored: older than seven days", 1},
        {"zoneAsText", fileWith("[]", R"({"zone":"0"})"), "", 0},
        {"tooDeep", fileWith("[" + std::string(2000, '[') + std::string(2000, ']') + "]"),
         "Json parse error in backup file : [JsonValue] nesting deeper than", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        writeFile(file(), c.text);
        auto q = std::make_shared<TessavineAtomicQueue>(context);
        BackupFile b(dir.path());
        b.load(q, true, {});
        EXPECT_EQ(q->readySize(), c.restored);
        const Names lines = log.lines();
        if (c.logPrefix.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.logPrefix, 0), 0u) << lines[0];
        }

        q->push(QueuedEvent{1, "new"}, true, {});
        b.save(q);
        EXPECT_NE(readFile(file()).find(R"("eventName":"new")"), std::string::npos);
    }
}

TEST_F(Backup, AttributesNestedAsDeeplyAsACommandAllowsStillLoad) {
    // A command may nest 256 levels; its attributes start at the third.
    const int depth = JsonValue::kMaxDepth - 2;
    const std::string attributes = std::string(depth, '[') + std::string(depth, ']');
    writeFile(file(), fileWith(R"([{"customAttributes":)" + attributes + R"(,"eventName":"deep","timestamp":)" +
                               std::to_string(VORA::Tracker::nowMilliseconds()) + "}]"));
    load();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(queued(), Names{"deep"});
}

TEST_F(Backup, AFileAboveTheSizeCapIsNotRead) {
    writeFile(file(), fileWith("[]"));
    fs::resize_file(file(), BackupFile::kMaxReadSize + 1);  // sparse: cheap
    load();
    EXPECT_EQ(log.lines(), Names{"Failed to parse backup file : the file is larger than 67108864 "
                                 "bytes and is not read"});
    EXPECT_TRUE(queue->empty());
}

TEST_F(Backup, AMissingFolderIsCreatedAndNothingIsRead) {
    const fs::path folder = dir.path() / "a" / "b";
    BackupFile nested(folder);
    nested.load(queue, false, {});
    EXPECT_TRUE(fs::is_directory(folder));
    push("e");
    nested.save(queue);
    EXPECT_TRUE(fs::exists(folder / "TessavineSendEventBackup"));
}

// On Windows narrow path text is the ANSI code page, which cannot name these
// folders: a path that went through narrow text would point elsewhere.
TEST_F(Backup, AFolderWithANonAsciiNameKeepsItsBackup) {
    for (const char* name : {u8"caf\u00e9", u8"caf\u00e9 \u03a9\u65e5"}) {
        SCOPED_TRACE(name);
        const fs::path folder = dir.path() / fs::u8path(name);
        fs::create_directories(folder);
        const fs::path expected = folder / "TessavineSendEventBackup";
        {
            BackupFile first(folder);
            first.load(queue, false, {});
            EXPECT_EQ(first.path(), expected);
            push("held");
            first.saveFinal(queue);
        }
        EXPECT_EQ(queued(), Names{"held"});  // emptied for the load below
        EXPECT_TRUE(fs::is_regular_file(expected));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

        BackupFile second(folder);
        second.load(queue, false, {});
        EXPECT_EQ(queued(), Names{"held"});
    }
}

TEST_F(Backup, WithoutAFolderTheFileIsReadAndWrittenInTheCurrentDirectory) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    writeFile(file(), fileWith("[" + eventJson("here", VORA::Tracker::nowMilliseconds()) + "]"));
    BackupFile relative{fs::path()};
    relative.load(queue, false, {});
    EXPECT_EQ(relative.path(), "TessavineSendEventBackup");
    EXPECT_EQ(queued(), Names{"here"});
    push("next");
    relative.save(queue);
    fs::current_path(previous);
    EXPECT_NE(readFile(file()).find(R"("eventName":"next")"), std::string::npos);
}

TEST_F(Backup, AFailedWriteIsLoggedAndKeepsTheQueueMarked) {
    load();
    fs::create_directory(file());  // cannot be opened as a file
    push("e");
    backup.save(queue);
    // The Part's line, then which file and why.
    const Names lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Failed to write backup file ");
    EXPECT_NE(lines[1].find(file().string()), std::string::npos) << lines[1];
#if defined(_WIN32)
    EXPECT_NE(lines[1].find("Access denied"), std::string::npos) << lines[1];
#else
    EXPECT_NE(lines[1].find("Is a directory"), std::string::npos) << lines[1];
#endif
    EXPECT_TRUE(queue->dirty());

    fs::remove(file());
    backup.save(queue);
    EXPECT_FALSE(queue->dirty());
    EXPECT_NE(readFile(file()).find(R"("eventName":"e")"), std::string::npos);
}

// A write cut short by a full disk (here: the file-size limit, which fails a
// write the same way) leaves the previous complete file and nothing else.
// Once the queue has been emptied, that file must not bring sent events back;
// and until then the next save must replace it.
TEST_F(Backup, ACopyLeftByAFailedWriteNeverOutlivesTheQueue) {
#if defined(_WIN32)
    GTEST_SKIP() << "the file-size limit that fails the write is POSIX";
#else
    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto failingSave = [&] {
        struct rlimit small = unlimited;
        small.rlim_cur = readFile(file()).size() + 64;
        ::setrlimit(RLIMIT_FSIZE, &small);
        backup.save(queue);
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
    };
    const auto restoredByANewStart = [&] {
        auto q = std::make_shared<TessavineAtomicQueue>(context);
        BackupFile(dir.path()).load(q, false, {});
        Names names;
        while (q->hasEvents(true)) names.push_back(q->pop(true).eventName);
        return names;
    };

    for (const bool emptyBeforeTheNextSave : {true, false}) {
        SCOPED_TRACE(emptyBeforeTheNextSave ? "queue emptied" : "queue still held");
        log.clear();
        fs::remove(file());
        fs::remove(temp());
        queued();
        load();
        push("sent1");
        push("sent2");
        backup.save(queue);
        queue->push(QueuedEvent{VORA::Tracker::nowMilliseconds(), "big", '"' + std::string(4000, 'x') + '"'},
                    true, {});
        const std::string previous = readFile(file());
        failingSave();
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0], "Failed to write backup file ");
        EXPECT_NE(log.lines()[1].find("File too large"), std::string::npos) << log.lines()[1];
        EXPECT_EQ(readFile(file()), previous);
        EXPECT_FALSE(fs::exists(temp()));
        EXPECT_FALSE(fs::exists(file().string() + ".new"));
        EXPECT_TRUE(queue->dirty());

        if (emptyBeforeTheNextSave) {
            queued();  // everything sent
            backup.save(queue);
            EXPECT_FALSE(fs::exists(file()));
            EXPECT_FALSE(fs::exists(temp()));
            EXPECT_EQ(restoredByANewStart(), Names{});
        } else {
            backup.save(queue);  // the next flush
            EXPECT_FALSE(fs::exists(temp()));
            EXPECT_FALSE(queue->dirty());
            EXPECT_EQ(restoredByANewStart(), (Names{"sent1", "sent2", "big"}));
            queued();
            backup.save(queue);
        }
    }
    std::signal(SIGXFSZ, previousHandler);
#endif
}

TEST_F(Backup, AnEventNameThatCannotBePrintedLeavesTheFileAlone) {
    writeFile(file(), "previous");
    load();
    log.clear();
    push("e");
    push(std::string("\xff\xfe"));
    backup.save(queue);  // must not throw
    EXPECT_EQ(readFile(file()), "previous");
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(queue->dirty());
}

TEST_F(Backup, NothingIsWrittenOnceTheContextIsGone) {
    load();
    push("e");
    context.reset();
    backup.save(queue);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(queue->dirty());
}

// At process exit on Windows the other threads are gone, perhaps one in the
// middle of holding a lock: the save there tries each lock and never waits.
TEST_F(Backup, TheSaveAtProcessExitWritesWhatSaveWritesAndNeverWaitsForALock) {
    load();
    push("first");
    push("second");
    ASSERT_TRUE(backup.saveAtProcessExit(queue));
    const std::string atExit = readFile(file());
    EXPECT_FALSE(queue->dirty());
    queue->dirty() = true;
    backup.saveFinal(queue);
    EXPECT_EQ(readFile(file()), atExit);
    EXPECT_NE(atExit.find(R"("eventName":"second")"), std::string::npos);

    // A thread that holds the context lock and never lets go.
    push("third");
    std::promise<void> holding, release;
    std::thread holder([&] {
        context->update([&](TessavineContext&) {
            holding.set_value();
            release.get_future().wait();
        });
    });
    holding.get_future().wait();
    EXPECT_FALSE(backup.saveAtProcessExit(queue));
    release.set_value();
    holder.join();
    EXPECT_EQ(readFile(file()), atExit);  // the last good file stands
    EXPECT_TRUE(queue->dirty());

    while (queue->hasEvents(true)) queue->pop(true);
    ASSERT_TRUE(backup.saveAtProcessExit(queue));
    EXPECT_FALSE(fs::exists(file()));  // nothing held: no file
}

TEST(DurableFile, WritesTheBytesExactlyAndReportsFailure) {
    tessavine_test::TempDir dir;
    const fs::path path = dir.path() / "f";
    const std::string bytes("a\r\n\0b", 5);
    writeFile(path, "much longer previous content");
    EXPECT_TRUE(VORA::Platform::DurableFile::writeFile(path, bytes));
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_FALSE(VORA::Platform::DurableFile::writeFile(dir.path() / "missing" / "f", bytes));
    EXPECT_TRUE(VORA::Platform::DurableFile::syncFolder(dir.path()));
    EXPECT_FALSE(VORA::Platform::DurableFile::syncFolder(dir.path() / "missing"));
}

}  // namespace

namespace {

class BackupStore : public Backup {};

// Whatever sits at the file's name, the plug-in neither hangs on it nor
// writes through it: it is reported, not read, and the next save replaces
// the name itself with a regular file.
TEST_F(BackupStore, ASpecialFileAtThePathIsReportedNeverOpenedAndReplaced) {
#if defined(_WIN32)
    GTEST_SKIP() << "FIFOs and symbolic links as a test can make them are POSIX";
#else
    const fs::path outside = dir.path() / "outside";
    struct Case {
        const char* name;
        void (*make)(const fs::path& file, const fs::path& outside);
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"danglingLink", [](const fs::path& f, const fs::path& o) { fs::create_symlink(o, f); }},
        {"linkToAFile",
         [](const fs::path& f, const fs::path& o) {
             writeFile(o, "not ours");
             fs::create_symlink(o, f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        fs::remove(file());
        fs::remove(outside);
        c.make(file(), outside);
        auto q = std::make_shared<TessavineAtomicQueue>(context);
        BackupFile b(dir.path());
        // A FIFO opened the ordinary way would wait here for a writer.
        auto loaded = std::async(std::launch::async, [&] { b.load(q, true, {}); });
        ASSERT_EQ(loaded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(q->empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], "Failed to parse backup file : " + file().string() +
                                      " is not a regular file: it is not read, and the next save replaces it");

        q->push(QueuedEvent{VORA::Tracker::nowMilliseconds(), "e"}, true, {});
        auto saved = std::async(std::launch::async, [&] { b.save(q); });
        ASSERT_EQ(saved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
        EXPECT_NE(readFile(file()).find(R"("eventName":"e")"), std::string::npos);
        // Nothing was created or changed outside the folder's own file.
        if (std::string(c.name) == "danglingLink") {
            EXPECT_FALSE(fs::exists(outside));
        }
        if (std::string(c.name) == "linkToAFile") {
            EXPECT_EQ(readFile(outside), "not ours");
        }
    }
#endif
}

// A stored purchase is posted again as it was made or not at all.
TEST_F(BackupStore, ADamagedPurchaseIsRefusedWithALine) {
    const std::string now = std::to_string(VORA::Tracker::nowMilliseconds());
    const auto entry = [&](const std::string& revenue) {
        return R"({"eventName":"buy","revenue":)" + revenue + R"(,"timestamp":)" + now + "}";
    };
    const std::string good =
        R"({"currency":"EUR","itemCount":1,"pid":"p","price":2.99,"refId":"r","title":"t"})";
    struct Case {
        const char* name;
        std::string revenue;
        std::string why;  // empty: restored
    };
    const std::vector<Case> cases = {
        {"whole", good, ""},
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
        writeFile(file(), fileWith("[" + entry(c.revenue) + "," + eventJson("after", std::stoll(now)) + "]"));
        auto q = std::make_shared<TessavineAtomicQueue>(context);
        BackupFile(dir.path()).load(q, true, {});
        Names names;
        while (q->hasEvents(true)) names.push_back(q->pop(true).eventName);
        if (c.why.empty()) {
            EXPECT_EQ(names, (Names{"buy", "after"}));
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(names, Names{"after"});  // the rest of the file still comes back
            EXPECT_EQ(log.lines(), Names{"[Analytics][Tessavine] backup file: 1 saved event not restored: damaged "
                                         "entries (the first: " + c.why + ")"});
        }
    }
}

// Lines about lost events are shown even while core logging is off, as it
// is when the host starts the tracker.
TEST_F(BackupStore, ALostFileIsReportedWithTheCoreLogOff) {
    VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
    const std::string whole = fileWith("[" + eventJson("e", VORA::Tracker::nowMilliseconds()) + "]");
    writeFile(file(), whole.substr(0, whole.size() - 5));
    load();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Json parse error in backup file : ", 0), 0u) << log.lines()[0];
}

// The writer never writes what the reader refuses: past the limit the oldest
// events go, with one line at the next save, and the file loads again.
TEST_F(BackupStore, TheQueueHoldsNoMoreThanTheFileCanCarryAndTheOldestGoFirst) {
    load();
    const std::size_t attributeSize = 4u * 1024 * 1024;
    const std::string big = '"' + std::string(attributeSize, 'x') + '"';
    const std::size_t fits = TessavineAtomicQueue::kMaxHeldBytes / (attributeSize + 100);
    for (std::size_t i = 0; i < fits + 3; ++i) {
        queue->push(QueuedEvent{VORA::Tracker::nowMilliseconds() + static_cast<std::int64_t>(i),
                                "e" + std::to_string(i), big},
                    true, {});
    }
    EXPECT_EQ(queue->readySize(), fits);
    backup.save(queue);
    EXPECT_EQ(log.lines(), Names{"[Analytics][Tessavine] backup limit of 67108864 bytes reached: 3 oldest "
                                 "events dropped"});
    EXPECT_LE(fs::file_size(file()), BackupFile::kMaxReadSize);

    log.clear();
    auto q = std::make_shared<TessavineAtomicQueue>(context);
    BackupFile(dir.path()).load(q, true, {});
    EXPECT_TRUE(log.lines().empty());
    ASSERT_EQ(q->readySize(), fits);
    EXPECT_EQ(q->pop(true).eventName, "e3");
}

}  // namespace

namespace {

// While the tracker runs, a save appends what changed to the journal beside
// the file; the next start replays it onto the file. What a crash cuts short
// is the last line at most, which is ignored.
class BackupJournal : public Backup {
protected:
    fs::path journal() const { return dir.path() / "TessavineSendEventBackup.journal"; }
    Names restoredByANewStart(Names* deferred = nullptr) {
        auto q = std::make_shared<TessavineAtomicQueue>(context);
        q->setScope(VORA::Tracker::INCLUDE);
        BackupFile(dir.path()).load(q, false, {"HELD"});
        Names held;
        while (q->deferredSize() > 0) held.push_back(q->pop(true).eventName);
        if (deferred) *deferred = held;
        Names ready;
        while (q->hasEvents(false)) ready.push_back(q->pop(false).eventName);
        return ready;
    }
    void pushTo(bool held, const std::string& name) {
        queue->push(QueuedEvent{VORA::Tracker::nowMilliseconds(), name}, false, held ? Names{"HELD"} : Names{});
    }
    void SetUp() override {
        Backup::SetUp();
        queue->setScope(VORA::Tracker::INCLUDE);
        load();
    }
};

TEST_F(BackupJournal, ChangesSinceTheFileAreAppendedAndReplayed) {
    pushTo(true, "held");
    pushTo(false, "a");
    pushTo(false, "b");
    backup.save(queue);
    const std::string base = readFile(file());
    EXPECT_NE(base.find(R"(,"deferred":1,"events":[)"), std::string::npos) << base;
    EXPECT_NE(base.find(R"(],"generation":)"), std::string::npos) << base;

    queue->pop(false);  // "a" sent
    pushTo(false, "c");
    backup.save(queue);
    EXPECT_EQ(readFile(file()), base);  // only the journal grew
    const std::string journalText = readFile(journal());
    EXPECT_NE(journalText.find("\n-R\n+BR{\"customAttributes\":null,\"eventName\":\"c\","), std::string::npos)
        << journalText;

    Names held;
    EXPECT_EQ(restoredByANewStart(&held), (Names{"b", "c"}));
    EXPECT_EQ(held, Names{"held"});
    EXPECT_TRUE(log.lines().empty());

    // At unload: the file alone, in its plain form.
    backup.saveFinal(queue);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(readFile(file()).find("generation"), std::string::npos);
    EXPECT_EQ(restoredByANewStart(&held), (Names{"b", "c"}));
}

// A save's changes count only as a whole: one cut short by a crash leaves
// what the save before it left, never half of its own.
TEST_F(BackupJournal, WhatACrashLeavesIsReadAsFarAsItIsWhole) {
    pushTo(false, "a");
    backup.save(queue);
    pushTo(false, "b");
    backup.save(queue);
    pushTo(false, "c");
    pushTo(false, "d");
    queue->pop(false);  // "a" sent in the same save: only whole, or not at all
    backup.save(queue);
    const std::string whole = readFile(journal());
    const std::string base = readFile(file());
    struct Case {
        const char* name;
        std::string journal;
        Names restored;
        bool reported;
    };
    const std::size_t lastSave = whole.rfind("=\n", whole.size() - 3) + 2;  // where the last save begins
    const std::vector<Case> cases = {
        {"whole", whole, {"b", "c", "d"}, false},
        {"lastSaveCutShort", whole.substr(0, whole.size() - 5), {"a", "b"}, false},
        {"lastSaveWithoutItsEnd", whole.substr(0, whole.size() - 2), {"a", "b"}, false},
        {"onlyItsNewline", whole.substr(0, whole.size() - 1), {"a", "b"}, false},
        {"aJournalOfAnotherFile", "#12\n" + whole.substr(whole.find('\n') + 1), {"a"}, false},
        {"damagedInTheLastSave", whole.substr(0, lastSave) + "+BR{oops\n" + whole.substr(lastSave), {"a", "b"},
         true},
        {"noJournal", "", {"a"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        writeFile(file(), base);
        if (c.journal.empty()) {
            fs::remove(journal());
        } else {
            writeFile(journal(), c.journal);
        }
        EXPECT_EQ(restoredByANewStart(), c.restored);
        EXPECT_EQ(log.lines().size(), c.reported ? 1u : 0u);
    }
}

TEST_F(BackupJournal, TheFileIsRewrittenOnceTheJournalOutgrowsIt) {
    const std::string attributes = '"' + std::string(10000, 'x') + '"';
    std::uintmax_t largestJournal = 0;
    for (int i = 0; i < 400; ++i) {
        queue->push(QueuedEvent{VORA::Tracker::nowMilliseconds(), "e" + std::to_string(i), attributes}, true, {});
        if (i % 3 == 1) queue->pop(true);
        backup.save(queue);
        ASSERT_TRUE(fs::exists(journal()));
        largestJournal = std::max(largestJournal, fs::file_size(journal()));
    }
    EXPECT_LE(largestJournal, std::max<std::uintmax_t>(BackupFile::kJournalCompactSize, fs::file_size(file())) +
                                  2 * attributes.size());
    EXPECT_EQ(restoredByANewStart().size(), queue->readySize());
}

}  // namespace

namespace {

// A purchase the worker sends has a lane of its own: its journal lines name
// it, and it comes back as a purchase, first.
TEST_F(BackupJournal, APurchaseComesBackFromTheJournalAsAPurchaseAndFirst) {
    pushTo(false, "before");
    backup.save(queue);
    VORA::Tracker::TessavineRevenueData revenue;
    revenue.pid = "p";
    revenue.currency = "EUR";
    QueuedEvent purchase{VORA::Tracker::nowMilliseconds(), "buy"};
    purchase.revenue = std::make_shared<const VORA::Tracker::TessavineRevenueData>(revenue);
    queue->pushPurchase(std::move(purchase));
    backup.save(queue);
    EXPECT_NE(readFile(journal()).find("+BP{"), std::string::npos) << readFile(journal());

    auto q = std::make_shared<TessavineAtomicQueue>(context);
    BackupFile(dir.path()).load(q, true, {});
    const QueuedEvent first = q->pop(true);
    EXPECT_EQ(first.eventName, "buy");
    ASSERT_NE(first.revenue, nullptr);
    EXPECT_EQ(first.revenue->currency, "EUR");
    EXPECT_EQ(q->pop(true).eventName, "before");
}

}  // namespace

namespace {

// During an outage the worker takes the front event, is refused and puts it
// back, again and again: the file is as it was, so nothing is written.
TEST_F(BackupJournal, ASendThatWasNotTakenWritesNothing) {
    pushTo(false, "waiting");
    backup.save(queue);
    const std::string journalText = readFile(journal());
    VORA::Tracker::Lane lane;
    QueuedEvent taken = queue->pop(true, lane);
    queue->putBack(std::move(taken), lane);
    backup.save(queue);
    EXPECT_EQ(readFile(journal()), journalText);
    EXPECT_EQ(restoredByANewStart(), Names{"waiting"});
}

}  // namespace
