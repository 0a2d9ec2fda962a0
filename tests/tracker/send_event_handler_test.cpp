// The send-event handler with a recording sender and a backup folder of the
// test's: the gate, the worker's order and drain, the final backup write and
// its restore by the next handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json_value.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/store/log_format.h"
#include "tracker/tessavine_send_event_handler.h"
#include "vora/core/logger.h"

namespace {

namespace fs = std::filesystem;
using VORA::Core::JsonValue;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineContext;
using VORA::Tracker::TessavineSendEventHandler;
using Names = std::vector<std::string>;
using RetryBackoffClock = VORA::Tracker::RetryBackoff::Clock;
using Settings = std::map<std::string, std::string>;

// An upper limit, not a delay: the waits that use it return as soon as their condition holds, so
// only a failing test pays for it in full.
const auto kPatience = tessavine_test::patience(std::chrono::seconds(10));

// Records what the worker sends, with the account of the context it was sent
// with. An event named "throw" or "throwInt" makes the send fail.
class Recorder {
public:
    // The returned function keeps a pointer to this recorder, so the recorder must outlive the
    // handlers given it. It runs on the worker while the test thread reads, hence the lock.
    TessavineSendEventHandler::SendFunction function() {
        return [this](std::shared_ptr<const TessavineContext> context, const QueuedEvent& event,
                      VORA::Core::RequestControl&) {
            // Thrown before anything is recorded, so a failed event never appears among the names.
            // The int is there because a catch of std::exception alone would miss it.
            if (event.eventName == "throw") throw std::runtime_error("send failed");
            if (event.eventName == "throwInt") throw 7;
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(event.eventName);
            accounts_.push_back(context->externalUserID);
            changed_.notify_all();
            return VORA::Tracker::SendOutcome::Delivered;
        };
    }
    // Waits until `count` events have been sent; returns what was sent.
    Names waitFor(std::size_t count) {
        // A wait that runs out returns what has arrived, and the caller's comparison then shows
        // which events are missing. A count of 0 returns at once.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return names_.size() >= count; });
        return names_;
    }
    Names names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    Names accounts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return accounts_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.clear();
        accounts_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Names names_;
    Names accounts_;
};

using tessavine_test::readFile;
// Holds what the handlers of one test share. Two handlers made one after the other act like two
// runs of the application, the second finding in the folder what the first saved. Tests keep their
// handlers in locals, which are destroyed before these members.
class Handler : public ::testing::Test {
protected:
    std::unique_ptr<TessavineSendEventHandler> make(const Settings& settings) {
        return std::make_unique<TessavineSendEventHandler>(
            context, settings, TessavineSendEventHandler::Environment{recorder.function(), dir.path()});
    }
    void queue(TessavineSendEventHandler& handler, const Names& names) {
        for (const auto& name : names) handler.queueEvent(name, JsonValue(), JsonValue());
    }
    fs::path backupFile() const { return dir.path() / "TessavineSendEventBackup"; }

    tessavine_test::TempDir dir;
    tessavine_test::LogCapture log;
    std::shared_ptr<SharedContext> context = std::make_shared<SharedContext>();
    Recorder recorder;
};

TEST_F(Handler, WithoutSettingsStartOpensTheGateAndEventsGoInOrder) {
    auto handler = make({});
    // The gate starts closed; without a gate setting it is start() that opens it.
    EXPECT_FALSE(handler->isGateOpen());
    handler->start();
    EXPECT_TRUE(handler->isGateOpen());
    queue(*handler, {"a", "b", "c"});
    EXPECT_EQ(recorder.waitFor(3), (Names{"a", "b", "c"}));
}

TEST_F(Handler, SignInGateHoldsEventsUntilSignInThenSendsThemFirst) {
    auto handler = make({{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}});
    handler->start();
    queue(*handler, {"a", "b"});
    // Checked without waiting: whether an event is held is decided inside queueEvent(), on the
    // caller's thread.
    EXPECT_EQ(handler->queue()->deferredSize(), 2u);
    EXPECT_TRUE(recorder.names().empty());

    handler->onSignIn();
    // Opening the gate has already made the held events ready, so this one goes behind them.
    queue(*handler, {"tessavine.user.signin"});
    EXPECT_EQ(recorder.waitFor(3), (Names{"a", "b", "tessavine.user.signin"}));
}

TEST_F(Handler, IncludeListHoldsOnlyTheNamedEvents) {
    auto handler = make({{"DeferSendUntilGate", "SIGNIN"},
                         {"DeferScope", "INCLUDE"},
                         {"DeferEventList", "purchase, level_up"}});
    handler->start();
    // "Purchase" and "LEVEL_UP" match the list whatever their case and despite the blank after its
    // comma; "purchase2" shows that the whole name must match, not just its beginning.
    queue(*handler, {"Purchase", "purchase2", "LEVEL_UP", "open"});
    EXPECT_EQ(recorder.waitFor(2), (Names{"purchase2", "open"}));
    handler->onSignIn();
    EXPECT_EQ(recorder.waitFor(4), (Names{"purchase2", "open", "Purchase", "LEVEL_UP"}));
}

TEST_F(Handler, SignInDoesNotOpenAnInitGateThatSignOutClosed) {
    // Without "DeferSendUntilGate" the gate is the one start() opens, and onSignIn() has no say
    // over it. "DeferScope" then matters only while that gate is closed.
    auto handler = make({{"DeferScope", "ALL"}});
    handler->start();
    queue(*handler, {"before"});
    recorder.waitFor(1);
    queue(*handler, {"tessavine.user.signout"});  // queued while the gate is still open
    // Returns true only for the call that closes the gate. The sign-out queued before it is
    // already ready and still goes out; "after" is held.
    EXPECT_TRUE(handler->closeGate());
    EXPECT_FALSE(handler->closeGate());
    queue(*handler, {"after"});
    handler->onSignIn();
    EXPECT_EQ(recorder.waitFor(2), (Names{"before", "tessavine.user.signout"}));
    EXPECT_FALSE(handler->isGateOpen());
    EXPECT_EQ(handler->queue()->deferredSize(), 1u);
}

TEST_F(Handler, DestructionSendsTheReadyEventsAndSavesTheHeldOnes) {
    {
        // The end of this block is the step under test: the destructor returns only after the
        // ready events are sent and the held ones written, so the checks below need no wait.
        auto handler = make({{"DeferSendUntilGate", "SIGNIN"},
                             {"DeferScope", "INCLUDE"},
                             {"DeferEventList", "h1,h2"}});
        handler->start();
        queue(*handler, {"r1", "h1", "r2", "h2", "r3"});
    }
    EXPECT_EQ(recorder.names(), (Names{"r1", "r2", "r3"}));
    const std::string saved = readFile(backupFile());
    EXPECT_NE(saved.find(R"("eventName":"h1")"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("eventName":"h2")"), std::string::npos) << saved;
    // The unfinished name covers "r1", "r2" and "r3" in one search.
    EXPECT_EQ(saved.find(R"("eventName":"r)"), std::string::npos) << saved;
}

// An event is sent as the account it was queued under, whoever is signed in
// at the next start; only another application, version, zone or device keeps
// saved events from coming back, and that is reported.
TEST_F(Handler, HeldEventsComeBackAsTheAccountTheyWereQueuedUnder) {
    const auto holdAll = Settings{{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}};
    struct Case {
        const char* name;
        void (*atNextStart)(TessavineContext&);
        Names sent;
        Names accounts;
    };
    // Each change is made between two starts. The first three leave the application as it was, so
    // both events must come back as "u1", even with "u2" signed in; the change of version must
    // leave them unsent.
    const std::vector<Case> cases = {
        {"nobodySignedIn", [](TessavineContext& c) { c.externalUserID.clear(); }, {"x", "y"}, {"u1", "u1"}},
        {"anotherAccount", [](TessavineContext& c) { c.externalUserID = "u2"; }, {"x", "y"}, {"u1", "u1"}},
        {"sameAccount", [](TessavineContext&) {}, {"x", "y"}, {"u1", "u1"}},
        {"anotherVersion", [](TessavineContext& c) { c.appVersion = "2"; }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        log.clear();
        context->update([](TessavineContext& t) {
            t.appVersion = "1";
            t.externalUserID = "u1";
        });
        {
            // The first start holds everything, so its destructor saves "x" and "y" under version
            // 1 and account "u1".
            auto handler = make(holdAll);
            handler->start();
            queue(*handler, {"x", "y"});
        }
        ASSERT_TRUE(fs::exists(backupFile()));

        context->update(c.atNextStart);
        {
            auto handler = make({});
            handler->start();
            // For the version case the count is 0, so this returns at once with nothing. The log
            // line is checked only after the block, when the handler has ended and the restore is
            // over.
            EXPECT_EQ(recorder.waitFor(c.sent.size()), c.sent);
            EXPECT_EQ(recorder.accounts(), c.accounts);
        }
        if (c.sent.empty()) {
            EXPECT_EQ(log.lines(), Names{"[Analytics][Tessavine] backup file: 2 saved events not restored: saved "
                                         "for another application, version, zone or device"});
        } else {
            EXPECT_FALSE(fs::exists(backupFile()));  // all sent: the next save removed it
        }
    }
}

// Text that could be neither sent nor saved is refused when it is queued.
TEST_F(Handler, AnAttributeThatIsNotUtf8IsRefusedAndNothingIsQueued) {
    // With everything held, no event can leave the queue by being sent, so an empty queue proves
    // the refusal.
    auto handler = make({{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}});
    handler->start();
    JsonValue bad = JsonValue::makeObject();
    // The byte 0xff cannot occur in UTF-8. Both attribute arguments are tried with it below.
    bad["name"] = std::string("\xff");
    EXPECT_ANY_THROW(handler->queueEvent("custom", bad, JsonValue()));
    EXPECT_ANY_THROW(handler->queueEvent("extra", JsonValue(), bad));
    EXPECT_TRUE(handler->queue()->empty());

    queue(*handler, {"good"});
    handler->onSignIn();
    EXPECT_EQ(recorder.waitFor(1), Names{"good"});
}

TEST_F(Handler, AFailingSendDoesNotStopTheWorker) {
    auto handler = make({});
    handler->start();
    // An exception that left the worker's thread function would end the process, so both kinds
    // have to be caught around the send.
    queue(*handler, {"throw", "a", "throwInt", "b"});
    EXPECT_EQ(recorder.waitFor(2), (Names{"a", "b"}));
}

TEST_F(Handler, EventsOfAContextThatIsGoneAreDroppedAndNothingIsSaved) {
    auto handler = make({{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}});
    handler->start();
    queue(*handler, {"a"});
    // Drops the fixture's reference to the context. The event can only be lost this way if the
    // handler holds no owning reference of its own.
    context.reset();
    // Makes "a" ready, but the worker has no context left to send it with; the destructor is in
    // the same position and writes no file.
    handler->onSignIn();
    handler.reset();
    EXPECT_TRUE(recorder.names().empty());
    EXPECT_FALSE(fs::exists(backupFile()));
}

TEST_F(Handler, FlushWritesWhatIsHeldWhileTheHandlerRuns) {
    auto handler = make({{"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}, {"DeferQueueMax", "2"}});
    handler->start();
    // With room for two held events the third pushes out the oldest: "a" is gone, "b" and "c"
    // remain.
    queue(*handler, {"a", "b", "c"});
    handler->flushBackup();
    std::vector<std::string> saved;
    // The flush is read back from the store's log through its own format, not from the backup file
    // the other tests read.
    for (const auto& entry : VORA::Tracker::StoreLog::read(readFile(handler->store()->logPath())).live) {
        saved.push_back(entry.event.eventName);
    }
    EXPECT_EQ(saved, (Names{"b", "c"}));

    // A flush takes nothing out of the queue: both events are still sent after the sign-in.
    handler->onSignIn();
    EXPECT_EQ(recorder.waitFor(2), (Names{"b", "c"}));
}

TEST_F(Handler, NoWakeUpIsLostWhenEventsTrickleIn) {
    // One event at a time, each waited for: a lost wake-up leaves the worker
    // asleep and the wait runs out.
    auto handler = make({});
    handler->start();
    for (std::size_t i = 1; i <= 500; ++i) {
        queue(*handler, {"e" + std::to_string(i)});
        // Fatal, so that a lost wake-up ends the test after one expired wait rather than up to 500
        // of them.
        ASSERT_EQ(recorder.waitFor(i).size(), i);
    }
}

TEST_F(Handler, EventsFromManyThreadsAreSentOnceEachInTheirThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    auto handler = make({});
    handler->start();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while the threads run; the rest is shared by
        // reference. Names read "thread:index", which the check below takes apart.
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                handler->queueEvent(std::to_string(t) + ":" + std::to_string(i), JsonValue(), JsonValue());
            }
        });
    }
    for (auto& producer : producers) producer.join();
    const Names sent = recorder.waitFor(kThreads * kEach);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kEach));
    // The next index expected from each thread. Threads may interleave, but each one's own events
    // must run 0, 1, 2 and so on: after "2:0" and "2:1" next[2] is 2, so a repeated "2:1" fails,
    // as does a skipped index.
    std::vector<int> next(kThreads, 0);
    for (const auto& name : sent) {
        const int t = std::stoi(name.substr(0, name.find(':')));
        EXPECT_EQ(std::stoi(name.substr(name.find(':') + 1)), next[t]++) << name;
    }
}

}  // namespace

namespace {

// A start that dies soon after sending what it restored must not leave those
// events in the file for the next start to send again: the file follows the
// sends within about a second, not at the next periodic save.
TEST_F(Handler, RestoredEventsLeaveTheFileSoonAfterTheyAreSent) {
    {
        auto handler = make({{"DeferScope", "ALL"}, {"DeferSendUntilGate", "SIGNIN"}});
        handler->start();
        queue(*handler, {"a", "b", "c"});
    }
    ASSERT_TRUE(fs::exists(backupFile()));

    // Stays alive until the checks are done: its destructor saves too, and would hide a worker
    // that leaves the sent events in the file.
    auto handler = make({});
    handler->start();
    EXPECT_EQ(recorder.waitFor(3), (Names{"a", "b", "c"}));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The file goes some time after the last send, on another thread, so the test polls for it.
    while (fs::exists(backupFile()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(fs::exists(backupFile())) << "the sent events are still in the file";
}

}  // namespace

namespace {

// Reading and parsing a backup file of megabytes must not hold the host's
// thread: the worker does it, before its first send, and saved events still
// go before those the host queued meanwhile.
TEST_F(Handler, TheBackupIsReadOffTheHostThreadAndStillGoesFirst) {
    {
        auto handler = make({{"DeferScope", "ALL"}, {"DeferSendUntilGate", "SIGNIN"}});
        handler->start();
        queue(*handler, {"saved1", "saved2"});
    }
    // Kept so that the good file can be put back for the second half, whatever the damaged round
    // leaves in the folder.
    const std::string saved = readFile(backupFile());
    // A damaged copy beside it tells, by the thread its line is logged on,
    // which thread read the file.
    tessavine_test::writeFile(backupFile(), saved.substr(0, saved.size() - 1));
    {
        auto handler = make({});
        handler->waitForBackupRestore();
        // No line from this thread, and one line in all, means that another thread read the file.
        EXPECT_TRUE(log.linesOf(std::this_thread::get_id()).empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("Json parse error in backup file : ", 0), 0u);
    }
    recorder.clear();
    log.clear();

    tessavine_test::writeFile(backupFile(), saved);
    auto handler = make({});
    queue(*handler, {"new"});  // before start, and perhaps before the file is read
    handler->start();
    EXPECT_EQ(recorder.waitFor(3), (Names{"saved1", "saved2", "new"}));
}

}  // namespace

namespace {

TEST(HandlerAttempts, AnEventTheServerKeepsFailingOnGetsTenTriesThenGivesWayToTheNext) {
    tessavine_test::TempDir dir;
    auto context = std::make_shared<SharedContext>();
    VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true);
    tessavine_test::LogCapture log;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> attempts;
    TessavineSendEventHandler::Environment environment;
    environment.backupFolder = dir.path();
    // No wait between the tries: the tries are what is counted here, not
    // how the worker times its waits.
    environment.longestRetryWait = RetryBackoffClock::duration::zero();
    environment.send = [&](std::shared_ptr<const TessavineContext>, const QueuedEvent& event,
                           VORA::Core::RequestControl&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++attempts[event.eventName];
        changed.notify_all();
        if (event.eventName == "refused") return VORA::Tracker::SendOutcome(VORA::Tracker::SendOutcome::ServerError);
        if (event.eventName == "unreached") return VORA::Tracker::SendOutcome(VORA::Tracker::SendOutcome::NotTaken);
        return VORA::Tracker::SendOutcome(VORA::Tracker::SendOutcome::Delivered);
    };
    {
        TessavineSendEventHandler handler(context, {}, environment);
        handler.start();
        // The failing events stand ahead of "next", one with each kind of failure, so the first
        // try of "next" shows that both have given way.
        for (const char* name : {"refused", "unreached", "next"}) handler.queueEvent(name, JsonValue(), JsonValue());
        std::unique_lock<std::mutex> lock(mutex);
        // Once "next" has been tried the other two counts are final, which is why they can be
        // compared with exactly 10.
        EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return attempts["next"] == 1; }));
        EXPECT_EQ(attempts["refused"], 10);
        EXPECT_EQ(attempts["unreached"], 10);
        // The send function takes this mutex on the worker, so it is let go before the handler is
        // asked for more and before its destructor runs.
        lock.unlock();
        EXPECT_TRUE(handler.queue()->empty());
    }
    VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Analytics][Tessavine] dropped after 10 tries: refused"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Analytics][Tessavine] dropped after 10 tries: unreached"), 1);
}

}  // namespace

namespace {

// Sends "block" only once the test lets it go; records every send in order.
class GatedSender {
public:
    TessavineSendEventHandler::SendFunction function() {
        return [this](std::shared_ptr<const TessavineContext>, const QueuedEvent& event,
                      VORA::Core::RequestControl&) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (event.eventName == "block") {
                blocked_ = true;
                changed_.notify_all();
                // The wait gives up the mutex, so the test can call release() meanwhile.
                // `released_` is never set back, so a later "block" would pass straight through.
                changed_.wait(lock, [&] { return released_; });
            }
            // The mark tells an event that carries purchase data from a plain one of the same
            // name.
            names_.push_back(event.eventName + (event.revenue ? "($)" : ""));
            changed_.notify_all();
            return VORA::Tracker::SendOutcome(outcome_);
        };
    }
    // Until the worker is inside the send of "block".
    bool waitUntilBlocked() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return blocked_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    Names waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return names_.size() >= count; });
        return names_;
    }
    // What each send reports. Set it before the handler starts: the worker reads it under the
    // mutex, but a test writes it directly.
    VORA::Tracker::SendOutcome::Kind outcome_ = VORA::Tracker::SendOutcome::Delivered;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false;
    bool released_ = false;
    Names names_;
};

VORA::Tracker::TessavineRevenueData purchase(const std::string& refId) {
    VORA::Tracker::TessavineRevenueData revenue;
    revenue.itemCount = 1;
    revenue.pid = "gem";
    revenue.price = 1.5f;
    revenue.currency = "EUR";
    revenue.refId = refId;
    return revenue;
}

constexpr char kOrder[] = "tessavine.ecommerce.order.completed";

TEST(PurchaseOnWorker, PurchasesGoAheadOfReadyAndHeldEventsInTheirOrder) {
    tessavine_test::TempDir dir;
    auto context = std::make_shared<SharedContext>();
    GatedSender sender;
    TessavineSendEventHandler handler(context,
                                      {{"PurchaseOnWorker", "on"},
                                       {"DeferSendUntilGate", "SIGNIN"},
                                       {"DeferScope", "INCLUDE"},
                                       {"DeferEventList", "h1,h2"}},
                                      TessavineSendEventHandler::Environment{sender.function(), dir.path()});
    ASSERT_TRUE(handler.purchaseOnWorker());
    handler.start();
    handler.queueEvent("block", JsonValue(), JsonValue());
    // The worker is now inside a send and takes nothing else until release(), so the queue is
    // complete before the order is decided.
    ASSERT_TRUE(sender.waitUntilBlocked());
    for (const char* name : {"h1", "h2", "r1"}) handler.queueEvent(name, JsonValue(), JsonValue());
    handler.queuePurchase(kOrder, purchase("p1"));
    handler.queuePurchase(kOrder, purchase("p2"));
    // Makes "h1" and "h2" ready, ahead of "r1", which was ready before them. The purchases, though
    // queued last, still go ahead of all three.
    handler.onSignIn();
    sender.release();
    const std::string order = std::string(kOrder) + "($)";
    EXPECT_EQ(sender.waitFor(6), (Names{"block", order, order, "h1", "h2", "r1"}));
}

TEST(PurchaseOnWorker, APurchaseIsNeverHeldByTheGate) {
    tessavine_test::TempDir dir;
    auto context = std::make_shared<SharedContext>();
    GatedSender sender;
    TessavineSendEventHandler handler(
        context, {{"PurchaseOnWorker", "ON"}, {"DeferSendUntilGate", "SIGNIN"}, {"DeferScope", "ALL"}},
        TessavineSendEventHandler::Environment{sender.function(), dir.path()});
    handler.start();
    handler.queueEvent("held", JsonValue(), JsonValue());
    handler.queuePurchase(kOrder, purchase("p1"));
    // The scope holds every ordinary event, so the one send to arrive must be the purchase,
    // although it was queued second.
    EXPECT_EQ(sender.waitFor(1), (Names{std::string(kOrder) + "($)"}));
    // "held" is still waiting, so the purchase passed the gate without opening it.
    EXPECT_EQ(handler.queue()->deferredSize(), 1u);
}

TEST(PurchaseOnWorker, APurchaseTheServerDidNotTakeIsSavedWithItsData) {
    tessavine_test::TempDir dir;
    auto context = std::make_shared<SharedContext>();
    GatedSender sender;
    sender.outcome_ = VORA::Tracker::SendOutcome::NotTaken;
    {
        TessavineSendEventHandler handler(context, {{"PurchaseOnWorker", "ON"}},
                                          TessavineSendEventHandler::Environment{sender.function(), dir.path()});
        handler.start();
        handler.queuePurchase(kOrder, purchase("order-7"));
        // Waits for the first attempt, so that the purchase has been turned down once before the
        // handler ends and has to save it.
        sender.waitFor(1);
    }
    const std::string saved = readFile(dir.path() / "TessavineSendEventBackup");
    // Finding the `refId` shows that the purchase data is saved along with the event's name.
    EXPECT_NE(saved.find(R"("refId":"order-7")"), std::string::npos) << saved;
}

TEST(PurchaseOnWorker, IsOffUnlessTheSettingIsOn) {
    tessavine_test::TempDir dir;
    auto context = std::make_shared<SharedContext>();
    // Here only "on", in either case, switches the setting on, the reverse of "RetryUnsent", where
    // only "off" switches it off.
    for (const char* value : {"OFF", "yes", ""}) {
        TessavineSendEventHandler handler(context, {{"PurchaseOnWorker", value}},
                                          TessavineSendEventHandler::Environment{{}, dir.path()});
        EXPECT_FALSE(handler.purchaseOnWorker()) << value;
    }
    TessavineSendEventHandler handler(context, {}, TessavineSendEventHandler::Environment{{}, dir.path()});
    EXPECT_FALSE(handler.purchaseOnWorker());
}

}  // namespace
