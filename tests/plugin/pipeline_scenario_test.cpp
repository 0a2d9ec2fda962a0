// Ordinary events through the real plug-in, loaded from a folder of the
// test's (where its backup file lands) and delivered to a loopback server
// that stands in for the attribution endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/environment.h"
#include "tests/support/file_text.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/loopback/refusing_port.h"
#include "tools/loopback/unanswered_port.h"

namespace {

namespace fs = std::filesystem;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_test::PluginLibrary;
using tessavine_test::PluginVariant;
using Names = std::vector<std::string>;
using TriggerFn = void (*)(const char*);
using Clock = std::chrono::steady_clock;

// The lookup is by Itanium-mangled name, where 45 counts the letters of the function's name and
// PKc stands for its one const char* parameter. The return type is not part of the mangling, so
// TriggerFn has to be kept in step with the plug-in by hand.
constexpr const char* kTrigger = "_Z45TriggerVoraThirdPartyTrackerEventCallbackFuncPKc";
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
const auto kPatience = tessavine_test::patience(std::chrono::seconds(20));

// The context the InitTracker of these tests produces, in its stored form.
constexpr char kStoredContext[] =
    R"({"analyticsId":"an","appVersion":"1.2","appid":"app",)"
    R"("deviceUUID":"9e27225e-9ed5-3302-8135-e2919391b88c","did":"abc","externalUserID":"",)"
    R"("launchPlatform":"steam","serverId":"srv","voraCountry":"KR","zone":1})";

// The settings text is pasted straight after "zoneType":1, so it must be empty or begin with a
// comma; the three braces at the end then close config, body and command. The fixed values, with
// the default version 1.2, are the ones kStoredContext spells out. Change one without the other
// and a backup written by writeBackup() no longer belongs to the context that starts.
std::string initCommand(const std::string& settings, const std::string& appVersion = "1.2") {
    return R"({"event":"InitTracker","body":{"did":"abc","analyticsId":"an","serverId":"srv",)"
           R"("voraCountry":"KR","platform":"steam","config":{"appId":"app","appVersion":")" +
           appVersion + R"(","zoneType":1)" + settings + "}}}";
}

// The name goes in unescaped, so a quote or backslash in it would break the command.
std::string eventCommand(const std::string& name) {
    return R"({"event":"SendEvent","body":{"eventName":")" + name + R"(","customAttributes":{"n":1}}})";
}

// Wall-clock time rather than the steady Clock above: stored timestamps are compared with the date
// of a later start, which a steady clock cannot give.
std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Members stand in name order and absent attributes are null, the same layout the attribute test
// expects in a file the plug-in wrote itself.
std::string storedEvent(const std::string& name, std::int64_t timestamp) {
    return R"({"customAttributes":null,"eventName":")" + name +
           R"(","extraGoalAttributes":null,"timestamp":)" + std::to_string(timestamp) + "}";
}

using tessavine_test::readFile;
class PipelineScenario : public ::testing::Test {
protected:
    // The routing has to be in place before load(), because the plug-in takes it up when it is
    // loaded. With the proxy set, requests for the endpoints' host names go to the loopback server
    // instead. Both spellings of the exception list are cleared, since an inherited one could let
    // a host bypass the proxy.
    void SetUp() override {
        tessavine_test::setEnvironment("http_proxy", "http://127.0.0.1:" + std::to_string(server.port()));
        tessavine_test::setEnvironment("no_proxy", std::nullopt);
        tessavine_test::setEnvironment("NO_PROXY", std::nullopt);
        tessavine_test::setEnvironment("VORA_DEBUG_OUTPUT", "none");  // one request log per event is noise here
    }
    void TearDown() override {
        // A test that stopped at a failed ASSERT still has its plug-in. It is let go first, while
        // the server runs and the proxy variable still points at it.
        plugin.reset();
        tessavine_test::setEnvironment("http_proxy", std::nullopt);
        tessavine_test::setEnvironment("VORA_DEBUG_OUTPUT", std::nullopt);
    }

    // Where the plug-in's requests go from its next load on.
    static void routeTo(std::uint16_t port) {
        tessavine_test::setEnvironment("http_proxy", ("http://127.0.0.1:" + std::to_string(port)));
    }
    // The names in the backup file, in their order.
    Names backedUp() const {
        // Text that does not parse comes back as one name no test uses, so the comparison fails
        // and shows the reason instead of throwing.
        Names names;
        const auto backup = nlohmann::json::parse(readFile(backupFile()), nullptr, false);
        if (backup.is_discarded()) return {"<not JSON>"};
        for (const auto& event : backup["events"]) names.push_back(event["eventName"]);
        return names;
    }

    // Every load uses the same folder, so a second load() in a test is a restart that finds the
    // backup file the previous session left. The entry point is looked up again each time, because
    // the old pointer led into a library that has since been unloaded.
    void load() {
        plugin = std::make_unique<PluginLibrary>(folder.path(), PluginVariant::Loopback);
        trigger = plugin->function<TriggerFn>(kTrigger);
        ASSERT_NE(trigger, nullptr);
    }
    // Held or unsent events are written to the backup file during the unload, so tests read that
    // file only after this call. No command may follow until the next load().
    void unload() {
        EXPECT_TRUE(plugin->unload()) << "the plug-in stayed loaded";
        plugin.reset();
    }
    void command(const std::string& text) const { trigger(text.c_str()); }
    void events(const Names& names) const {
        for (const auto& name : names) command(eventCommand(name));
    }

    // The event names the server has received, in arrival order.
    Names delivered() const {
        // An event's name travels as the category of its goal. The parse is the throwing kind, so
        // a request body that is not JSON fails the test.
        Names names;
        for (const auto& request : server.requests()) {
            const auto document = nlohmann::json::parse(request.body);
            names.push_back(document["body_data"]["eventData"]["goal"]["category"].get<std::string>());
        }
        return names;
    }
    // The result of the wait is ignored on purpose: when time runs out, the shorter list is
    // returned and the caller's comparison shows what is missing. A duplicate that arrives later
    // is not seen here, which is why several tests check requestCount() once more after unload().
    Names waitFor(std::size_t count) const {
        server.waitForRequests(count, kPatience);
        return delivered();
    }
    // Nothing more arrives while events are held; a short look is enough to
    // see an event that went out by mistake.
    void expectNothingMoreDelivered(std::size_t already = 0) const {
        // The expected count is a total since the test began, as one server serves all of its
        // sessions.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(server.requestCount(), already) << ::testing::PrintToString(delivered());
    }

    fs::path backupFile() const { return folder.path() / "TessavineSendEventBackup"; }
    // Despite their type, the strings here are whole JSON objects, such as storedEvent() makes,
    // not bare names. The stream is a temporary, so the file is complete and closed when the
    // statement ends, before any load() can read it.
    void writeBackup(const fs::path& path, const Names& storedEvents) const {
        std::string events;
        for (const auto& e : storedEvents) events += (events.empty() ? "" : ",") + e;
        std::ofstream(path, std::ios::binary)
            << R"({"context":)" << kStoredContext << R"(,"events":[)" << events << "]}";
    }

    // Members are destroyed in reverse order, so the plug-in goes before the server it sends to
    // and the folder it writes in. Keep it declared after both.
    tessavine_test::TempDir folder;
    LoopbackHttpServer server;
    std::unique_ptr<PluginLibrary> plugin;
    TriggerFn trigger = nullptr;
};

TEST_F(PipelineScenario, SignInGateHoldsEverythingThenSendsItOldestFirst) {
    load();
    // The gate's name is in lower case here and in capitals in the other tests; both must work.
    command(initCommand(R"(,"win:DeferSendUntilGate":"signin","win:DeferScope":"ALL")"));
    events({"first", "second"});
    expectNothingMoreDelivered();

    command(R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})");
    // Three requests for two events: signing in sends an event of its own, and it queues behind
    // those already held.
    EXPECT_EQ(waitFor(3), (Names{"first", "second", "tessavine.user.signin"}));
    // Built when sent: the held events carry the account that signed in.
    for (const auto& request : server.requests()) {
        EXPECT_NE(request.body.find(R"("user":{"externalUserID":"u-1"})"), std::string::npos);
        EXPECT_EQ(request.target, "http://sandbox.tessavine.test/attribution/tessavine");
    }
    unload();
    EXPECT_FALSE(fs::exists(backupFile()));
}

TEST_F(PipelineScenario, SendTimeoutReleasesHeldEventsWithoutSignIn) {
    load();
    // The timeout is in seconds, given as text. No sign-in is ever sent here, so nothing but the
    // timeout can let the events go.
    command(initCommand(
        R"(,"win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL","win:DeferSendTimeout":"1")"));
    events({"held"});
    EXPECT_EQ(waitFor(1), Names{"held"});
    events({"later"});
    EXPECT_EQ(waitFor(2), (Names{"held", "later"}));
}

TEST_F(PipelineScenario, IncludeListHoldsOnlyTheNamedEvents) {
    load();
    // The blank after the comma and the differing case check how the list is matched: "Purchase"
    // and "LEVEL_UP" are held, while "purchase2" goes out at once because a name must match whole,
    // not by its beginning.
    command(initCommand(R"(,"win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"Include",)"
                        R"("win:DeferEventList":"level_up, purchase")"));
    events({"Purchase", "open", "LEVEL_UP", "purchase2"});
    EXPECT_EQ(waitFor(2), (Names{"open", "purchase2"}));
    // A player change opens the gate as a sign-in does and sends the same sign-in event. The held
    // events follow in the order they were queued, not in the order of the list.
    command(R"({"event":"PlayerChange","body":{"data":{"accountId":"p"}}})");
    EXPECT_EQ(waitFor(5), (Names{"open", "purchase2", "Purchase", "LEVEL_UP", "tessavine.user.signin"}));
}

TEST_F(PipelineScenario, QueueMaxDropsTheOldestHeldEvent) {
    load();
    command(initCommand(
        R"(,"win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL","win:DeferQueueMax":"2")"));
    // With room for two, "c" pushes out "a". The sign-in event that comes next must not push out
    // "b" in turn.
    events({"a", "b", "c"});
    command(R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u"}}})");
    EXPECT_EQ(waitFor(3), (Names{"b", "c", "tessavine.user.signin"}));
    unload();
    // Counted again after the unload, so that a dropped event sent late would show.
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(PipelineScenario, SignOutHoldsEventsAcrossAnUnloadForTheSameContextOnly) {
    load();
    // No gate is named, so the sign-in goes straight through; it is the sign-out that starts the
    // holding. The sign-out event itself is still delivered, and only what comes after it waits.
    command(initCommand(R"(,"win:DeferScope":"ALL")"));
    command(R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})");
    command(R"({"event":"SuccessSignOut"})");
    events({"afterSignOut"});
    EXPECT_EQ(waitFor(2), (Names{"tessavine.user.signin", "tessavine.user.signout"}));
    unload();
    // Kept as exact text: the next session must leave the file the same byte for byte. The context
    // has to come first in it, which the search at position 0 checks.
    const std::string saved = readFile(backupFile());
    EXPECT_NE(saved.find(R"("eventName":"afterSignOut")"), std::string::npos) << saved;
    EXPECT_EQ(saved.rfind(std::string(R"({"context":)") + kStoredContext, 0), 0u) << saved;

    // Another application version: nothing restored, the file stays as it is.
    load();
    command(initCommand("", "1.3"));
    // The two are the sign-in and sign-out events of the first session.
    expectNothingMoreDelivered(2);
    unload();
    EXPECT_EQ(readFile(backupFile()), saved);

    // The context it was written for: restored and sent once the gate opens.
    load();
    command(initCommand(""));
    EXPECT_EQ(waitFor(3), (Names{"tessavine.user.signin", "tessavine.user.signout", "afterSignOut"}));
    unload();
    // Three in total over three sessions: the restored event was sent once, and its file is gone
    // so that no later start sends it again.
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_FALSE(fs::exists(backupFile()));
}

// Held attributes are kept as text: what reaches the server, and what the
// backup file holds across a restart, must be exactly what printing the
// attribute values gives, whatever they contain.
TEST_F(PipelineScenario, AttributesReachTheServerAndTheFileUnchanged) {
    // Chosen for what a careless copy would change: members out of name order, a negative zero,
    // the two ends of the 64-bit integer range, a surrogate pair, control characters and empty
    // containers.
    const std::string custom =
        R"({"z":[1.5,-0.0,1e300,0.1,9223372036854775807,-9223372036854775808],"name":"Łucja \u2028 \ud83d\ude00",)"
        R"("esc":"\"\\\/\b\f\n\r\t\u0001\u007f","nested":{"b":[{},[],null,true],"a":{"y":{"x":"deep"}}},"a":2})";
    const std::string extra = R"({"partner":"store","channel":"main"})";
    // Parsing and printing gives the expected text: nlohmann::json sorts members by name, so "z"
    // moves from first to last, "\/" becomes a plain slash and the surrogate pair becomes one
    // UTF-8 character.
    const std::string customText = nlohmann::json::parse(custom).dump();
    const std::string extraText = nlohmann::json::parse(extra).dump();
    const std::string sendEvent = R"({"event":"SendEvent","body":{"eventName":"rich","customAttributes":)" +
                                  custom + R"(,"moduleSpecificAttributes":)" + extra + "}}";

    load();
    // The gate keeps the first session from sending, so the event can reach the server only by way
    // of the file.
    command(initCommand(R"(,"win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL")"));
    command(sendEvent);
    unload();
    const std::string saved = readFile(backupFile());
    EXPECT_NE(saved.find(R"({"customAttributes":)" + customText + R"(,"eventName":"rich","extraGoalAttributes":)" +
                         extraText + R"(,"timestamp":)"),
              std::string::npos)
        << saved;

    load();
    command(initCommand(""));
    // An ASSERT, because the lines below index the first request.
    ASSERT_EQ(waitFor(1), Names{"rich"});
    const auto document = nlohmann::json::parse(server.requests()[0].body);
    const auto& goal = document["body_data"]["eventData"]["goal"];
    EXPECT_EQ(goal["customAttributes"].dump(), customText);
    // The module-specific attributes become members of the goal itself, beside customAttributes,
    // not an object of their own.
    EXPECT_EQ(goal["channel"], "main");
    EXPECT_EQ(goal["partner"], "store");
    // The request is printed compactly with members in name order, so the
    // attributes appear in it as the very same text.
    EXPECT_NE(server.requests()[0].body.find(R"("customAttributes":)" + customText), std::string::npos);
    unload();
}

TEST_F(PipelineScenario, TheTempCopyWinsOverADamagedFile) {
    writeBackup(backupFile().string() + ".temp", {storedEvent("fromTemp", nowMs())});
    // The text breaks off inside a string, as a write cut short would leave it, so only the .temp
    // copy can supply an event.
    std::ofstream(backupFile(), std::ios::binary) << R"({"context":{"did":"ab)";
    load();
    command(initCommand(""));
    EXPECT_EQ(waitFor(1), Names{"fromTemp"});
    unload();
    EXPECT_FALSE(fs::exists(backupFile().string() + ".temp"));
}

TEST_F(PipelineScenario, AnEventStoredEightDaysAgoIsDropped) {
    // The limit lies between six and eight days. The third entry is recent but has no event name,
    // and it must be dropped without taking its neighbours along.
    writeBackup(backupFile(), {storedEvent("eightDays", nowMs() - 8 * kDayMs),
                               storedEvent("sixDays", nowMs() - 6 * kDayMs),
                               R"({"timestamp":)" + std::to_string(nowMs()) + "}"});
    load();
    command(initCommand(""));
    events({"fresh"});
    // Restored events go out ahead of those queued in the new session.
    EXPECT_EQ(waitFor(2), (Names{"sixDays", "fresh"}));
    unload();
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(PipelineScenario, UnloadingAnIdleTrackerDoesNotWaitForItsTimers) {
    load();
    // No event is queued, so there is nothing to save either, and no backup file may appear.
    command(initCommand(R"(,"win:DeferSendUntilGate":"SIGNIN","win:DeferSendTimeout":"86400")"));
    const auto begin = Clock::now();
    unload();
    // The flush timer's period is 60 s and the send timeout a day.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(30));
    EXPECT_FALSE(fs::exists(backupFile()));
}

// The endpoint is down for a whole session: what it could not take waits in
// the backup file, and the next start delivers each event once.
TEST_F(PipelineScenario, EventsQueuedWhileTheEndpointIsDownAreDeliveredOnceByTheNextStart) {
    {
        // The refusing port has to last until the unload is over, hence the block around this
        // session.
        tessavine_loopback::RefusingPort down;
        routeTo(down.port());
        load();
        command(initCommand(""));
        events({"a", "b", "c"});
        unload();
    }
    EXPECT_EQ(backedUp(), (Names{"a", "b", "c"}));

    // Set before the load, as a plug-in already running would keep its old route.
    routeTo(server.port());
    load();
    command(initCommand(""));
    EXPECT_EQ(waitFor(3), (Names{"a", "b", "c"}));
    unload();
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_FALSE(fs::exists(backupFile()));
}

// Unloading does not wait for an endpoint that does not answer: the send in
// progress is cut short, and what is still queued goes to the backup file.
// A send whose connection never came about is kept with it; one the server
// had received (and may yet act on) is not.
TEST_F(PipelineScenario, UnloadingCutsAStalledSendShortAndSavesTheRest) {
    struct Case {
        const char* name;
        bool connects;
        Names saved;
    };
    const Case cases[] = {
        {"connection never made", false, {"first", "second", "third"}},
        {"answer never comes", true, {"second", "third"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case would restore the three events the first one saved and send
        // them along with its own.
        fs::remove(backupFile());
        tessavine_loopback::UnansweredPort unanswered;
        // The server takes the request and answers after 60 s, far beyond the 10 s allowed for
        // unloading below.
        LoopbackHttpServer silent([](const tessavine_loopback::LoopbackRequest&) {
            tessavine_loopback::LoopbackResponse response;
            response.delay = std::chrono::seconds(60);
            return response;
        });
        routeTo(c.connects ? silent.port() : unanswered.port());
        load();
        command(initCommand(""));
        events({"first", "second", "third"});
        // The first request must have arrived before the unload starts, or "first" would still be
        // in the queue and be saved too. The other case needs no such wait: whether or not the
        // attempt has begun, all three events are kept.
        if (c.connects) {
            ASSERT_TRUE(silent.waitForRequests(1, kPatience));
        }

        // Run on another thread so that the wait can have a limit. If the limit passes, the test
        // returns, but the future of std::async waits in its destructor for the unload to finish,
        // before the two ports declared above it go away.
        auto unloading = std::async(std::launch::async, [this] { return plugin->unload(); });
        ASSERT_EQ(unloading.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "unloading waited for the endpoint";
        EXPECT_TRUE(unloading.get());
        plugin.reset();
        EXPECT_EQ(backedUp(), c.saved);
    }
}

TEST_F(PipelineScenario, ManyHostThreadsEachEventDeliveredOnceInItsThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 750;
    load();
    command(initCommand(""));

    // Each thread writes just its own slot of the two vectors, so no lock is needed; they are read
    // after the join.
    std::vector<std::thread> hosts;
    std::vector<Clock::duration> callTime(kThreads);
    std::vector<Clock::duration> slowestCall(kThreads);
    const auto begin = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Built before the clock starts, so that the time taken covers the host call
                // alone.
                const std::string text = eventCommand(std::to_string(t) + ":" + std::to_string(i));
                const auto start = Clock::now();
                command(text);
                const auto took = Clock::now() - start;
                callTime[t] += took;
                slowestCall[t] = std::max(slowestCall[t], took);
            }
        });
    }
    for (auto& host : hosts) host.join();
    const Names names = waitFor(kThreads * kEach);
    const auto elapsed = Clock::now() - begin;
    unload();

    // Checked after the unload: 4 x 750 makes 3000, and a late duplicate would make it more.
    ASSERT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kEach));
    // Holds the number each thread's next event must have. Threads may interleave freely: "0:0",
    // "1:0", "0:1" passes, while "0:1" ahead of "0:0" fails.
    std::vector<int> next(kThreads, 0);
    for (const auto& name : names) {
        const int t = std::stoi(name.substr(0, name.find(':')));
        ASSERT_EQ(std::stoi(name.substr(name.find(':') + 1)), next[t]++) << name;
    }

    using std::chrono::duration;
    Clock::duration total{};
    Clock::duration slowest{};
    for (int t = 0; t < kThreads; ++t) {
        total += callTime[t];
        slowest = std::max(slowest, slowestCall[t]);
    }
    // The elapsed time runs from before the first thread starts until the last delivery, while the
    // mean covers the host calls alone. Both are printed but not checked, since they depend on the
    // machine.
    const double seconds = duration<double>(elapsed).count();
    const double meanMicros = duration<double, std::micro>(total).count() / (kThreads * kEach);
    std::cout << "delivered " << kThreads * kEach << " events in " << seconds << " s ("
              << (kThreads * kEach) / seconds << " events/s); SendEvent host call: mean " << meanMicros
              << " us, slowest " << duration<double, std::micro>(slowest).count() << " us\n";
}

}  // namespace
