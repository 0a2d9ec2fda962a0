// Commands through the real entry function, observed in the tracker context
// and in the log.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_value.h"
#include "platform/bundle_path_override.h"
#include "tests/support/environment.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tools/loopback/loopback_http_server.h"
#include "tools/receiver/json_depth.h"
#include "tracker/command_dispatch.h"
#include "tracker/event_document_text.h"
#include "tracker/queued_event.h"
#include "tracker/store/log_format.h"
#include "tracker/tessavine_send_event_handler.h"
#include "tracker/tessavine_tracker.h"
#include "vora/core/logger.h"
#include "vora/plugin_interface.h"

namespace {

using VORA::Tracker::TessavineContext;
using VORA::Tracker::TessavineTracker;

// Takes the same road as the game: the text reaches the exported function as a C string, and the
// pointer is good only for the length of the call. Everything before the queue happens on the
// calling thread, so the context and the host's log lines can be checked as soon as this returns.
void send(const std::string& message) {
    TriggerVoraThirdPartyTrackerEventCallbackFunc(message.c_str());
}

// The two ids and the country sit in the body, the app's own members in "config". It has no "win:"
// members, so no gate is set and events queued after it are sent.
const char kInit[] = R"({"event":"InitTracker","body":{"did":"abc","analyticsId":"an","serverId":"srv",
    "voraCountry":"KR","platform":"steam","config":{"appId":"app","appVersion":"1.2","zoneType":1}}})";

// What kInit must leave behind, field by field; change the two together. The device UUID is
// derived from the did, so another did in kInit needs another UUID here. externalUserID stays
// empty because nobody has signed in.
TessavineContext initialised() {
    TessavineContext c;
    c.did = "abc";
    c.appId = "app";
    c.appVersion = "1.2";
    c.zoneType = 1;
    c.analyticsId = "an";
    c.serverId = "srv";
    c.voraCountry = "KR";
    c.deviceUUID = "9e27225e-9ed5-3302-8135-e2919391b88c";
    c.launchPlatform = "steam";
    return c;
}

// Events that commands queue are really sent by the worker, to a loopback
// server; what the commands themselves log is what the host thread logs.
class Dispatch : public ::testing::Test {
protected:
    // A facade left by an earlier test goes first, so the one this test creates starts from an
    // empty context. The folder and the proxy must be in place before the first command, because
    // an InitTracker creates the handler that keeps its backup there and posts through the proxy.
    void SetUp() override {
        TessavineTracker::destroyInstance();
        VORA::Platform::FileSystem::overrideBundlePath(folder.path());
        tessavine_test::setEnvironment("http_proxy", server.url(""));
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true);
    }
    // The facade goes before the proxy and the folder override are taken back, so that it is not
    // still at work when the real settings return. The fixture's members are destroyed only after
    // this, so the folder, the server and the log capture outlive it.
    void TearDown() override {
        TessavineTracker::destroyInstance();
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
        tessavine_test::setEnvironment("http_proxy", std::nullopt);
        VORA::Platform::FileSystem::overrideBundlePath(std::nullopt);
    }
    // Asking for the context creates the facade if there is none yet. A test that needs the state
    // before any facade exists must not call this first.
    static TessavineContext context() { return TessavineTracker::instance().contextSnapshot(); }
    std::vector<std::string> hostLines() const { return log.linesOf(std::this_thread::get_id()); }

    tessavine_test::TempDir folder;
    tessavine_loopback::LoopbackHttpServer server;
    tessavine_test::LogCapture log;
};

// One row of the table. The expectation is a plain function pointer, so its lambda can capture
// nothing and can only edit the context it is given; an empty lambda says that the commands must
// change nothing.
struct CommandCase {
    const char* name;
    std::vector<std::string> messages;  // sent after kInit
    void (*expect)(TessavineContext&);  // turns the initialised context into the expected one
    std::vector<std::string> logged;
};

class DispatchTable : public Dispatch, public ::testing::WithParamInterface<CommandCase> {};

// The first comparison stops the test if kInit itself went wrong, so a row is not blamed for it.
// Clearing the log then leaves only what the row's own messages write. The whole context is
// compared, so a command that also touches a field it should not is caught.
TEST_P(DispatchTable, ChangesTheContextAsTheCommandSays) {
    send(kInit);
    ASSERT_EQ(context(), initialised());
    log.clear();

    for (const auto& m : GetParam().messages) send(m);

    TessavineContext expected = initialised();
    GetParam().expect(expected);
    EXPECT_EQ(context(), expected);
    EXPECT_EQ(hostLines(), GetParam().logged);
}

// Rows with an empty lambda expect kInit's context, which also covers commands that undo each
// other: a sign-in as "u-1" followed by a sign-out ends with the empty account it began with. In
// the two rows with a bad zone text the message carries the did "other", yet the context keeps
// "abc": the zone is read before anything is stored, so a refused InitTracker is not half applied.
const CommandCase kCommandCases[] = {
    {"OtherCaseIsNoCommand", {R"({"event":"initTracker","body":{"did":"x"}})"},
     [](TessavineContext&) {}, {}},
    {"NumberAsEventName", {R"({"event":7,"body":{}})"}, [](TessavineContext&) {}, {}},
    {"ArrayMessage", {R"(["InitTracker",{"did":"x"}])"}, [](TessavineContext&) {}, {}},
    {"UnknownCommand", {R"({"event":"Shutdown","body":{}})"}, [](TessavineContext&) {}, {}},
    {"BodyRequired", {R"({"event":"SetCommonContext"})", R"({"event":"SuccessSignIn"})"},
     [](TessavineContext&) {}, {}},
    {"SetCommonContextClearsWhatIsMissing", {R"({"event":"SetCommonContext","body":{"did":"d2"}})"},
     [](TessavineContext& c) {
         c.did = "d2";  // the device UUID is not derived again
         // The version, the zone type and the launch platform are not fields this command writes,
         // so they keep what kInit gave them.
         c.appId = c.analyticsId = c.serverId = c.voraCountry = "";
     },
     {}},
    {"SetCommonContextWithNullBody", {R"({"event":"SetCommonContext","body":null})"},
     [](TessavineContext& c) { c.did = c.appId = c.analyticsId = c.serverId = c.voraCountry = ""; },
     {}},
    {"SignInStoresTheAccount", {R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})"},
     [](TessavineContext& c) { c.externalUserID = "u-1"; }, {}},
    {"SignInWithoutDataKeepsTheAccount",
     {R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})",
      R"({"event":"SuccessSignIn","body":{}})"},
     [](TessavineContext& c) { c.externalUserID = "u-1"; }, {}},
    {"SignInWithEmptyDataClearsTheAccount",
     {R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})",
      R"({"event":"PlayerChange","body":{"data":{}}})"},
     [](TessavineContext&) {}, {}},
    {"PlayerChangeIsASignIn", {R"({"event":"PlayerChange","body":{"data":{"accountId":7}}})"},
     [](TessavineContext& c) { c.externalUserID = ""; }, {}},
    {"PlayerChangeTakesATextId", {R"({"event":"PlayerChange","body":{"data":{"accountId":"p2"}}})"},
     [](TessavineContext& c) { c.externalUserID = "p2"; }, {}},
    {"SignOutNeedsNoBody",
     {R"({"event":"SuccessSignIn","body":{"data":{"accountId":"u-1"}}})", R"({"event":"SuccessSignOut"})"},
     [](TessavineContext&) {}, {}},
    {"ZoneTextOutOfRange",
     {R"({"event":"InitTracker","body":{"did":"other","config":{"zoneType":"99999999999"}}})"},
     [](TessavineContext&) {}, {"stoi argument out of range"}},
    {"ZoneTextNotANumber", {R"({"event":"InitTracker","body":{"did":"other","config":{"zoneType":"x"}}})"},
     [](TessavineContext&) {}, {"invalid stoi argument"}},
    {"EmptyDidStoresTheFieldsButKeepsTheDeviceUUID",
     {R"({"event":"InitTracker","body":{"appId":"a2","zoneType":0}})"},
     [](TessavineContext& c) {
         // Unlike a bad zone text, an empty did is noticed only after the fields are stored:
         // members missing from the message become empty, and only the UUID keeps its earlier
         // value. There is no "config" here, so appId and zoneType come from the body.
         c.did = c.analyticsId = c.serverId = c.voraCountry = c.launchPlatform = c.appVersion = "";
         c.appId = "a2";
         c.zoneType = 0;
     },
     {"Name for UUID cannot be empty."}},
    {"RevenuePriceAsNumber",
     {R"({"event":"SendRevenueEvent","body":{"eventName":"buy","data":{"price":4.99}}})"},
     [](TessavineContext&) {}, {"invalid stof argument"}},
    {"RevenuePriceOutOfRange",
     {R"({"event":"SendRevenueEvent","body":{"eventName":"buy","data":{"price":"1e40"}}})"},
     [](TessavineContext&) {}, {"stof argument out of range"}},
    {"RevenueWithoutNameOrData",
     {R"({"event":"SendRevenueEvent","body":{"eventName":"","data":{"price":"x"}}})",
      R"({"event":"SendRevenueEvent","body":{"eventName":"buy"}})"},
     [](TessavineContext&) {}, {}},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Commands, DispatchTable, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ZoneCase {
    const char* name;
    // Raw JSON, key included, so that a row can also leave zoneType out, as "Absent" does with
    // another member.
    const char* zoneMember;  // inserted into "config"
    std::int32_t zone;
};

class ZoneType : public Dispatch, public ::testing::WithParamInterface<ZoneCase> {};

// A text is read as std::stoi reads it: " -7x" skips the space, stops at the x and gives -7. An
// integer keeps its low 32 bits: 4294967297 is 2^32 + 1 and gives 1, while 4294967295 has all 32
// bits set and gives -1. Anything else, 1.0 and true included, counts as absent and gives the
// default 2, without a log line.
TEST_P(ZoneType, IsReadFromIntegersAndTextsOnly) {
    send(std::string(R"({"event":"InitTracker","body":{"did":"abc","config":{)") +
         GetParam().zoneMember + "}}}");
    EXPECT_EQ(context().zoneType, GetParam().zone);
    EXPECT_TRUE(hostLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneType,
    ::testing::Values(ZoneCase{"Integer", R"("zoneType":1)", 1},
                      ZoneCase{"Text", R"("zoneType":"1")", 1},
                      ZoneCase{"TextWithSpaceAndTail", R"("zoneType":" -7x")", -7},
                      ZoneCase{"FloatingPoint", R"("zoneType":1.0)", 2},
                      ZoneCase{"Absent", R"("other":0)", 2},
                      ZoneCase{"Flag", R"("zoneType":true)", 2},
                      ZoneCase{"Low32Bits", R"("zoneType":4294967297)", 1},
                      ZoneCase{"Low32BitsNegative", R"("zoneType":4294967295)", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, ConfigThatIsNotAnObjectLeavesTheBodyAsSource) {
    send(R"({"event":"InitTracker","body":{"did":"abc","appId":"fromBody","zoneType":0,"config":"x"}})");
    EXPECT_EQ(context().appId, "fromBody");
    EXPECT_EQ(context().zoneType, 0);

    // With an object as "config" its appId wins over the one in the body. The zone type is in
    // neither place now, and the result is the default 2, not the 0 stored by the message before:
    // each InitTracker sets the zone afresh.
    send(R"({"event":"InitTracker","body":{"did":"abc","appId":"fromBody","config":{"appId":"fromConfig"}}})");
    EXPECT_EQ(context().appId, "fromConfig");
    EXPECT_EQ(context().zoneType, 2);
}

// The fields are stored before the UUID is derived, so the appId is there although the init failed
// and no handler was made.
TEST_F(Dispatch, FirstInitWithEmptyDidCreatesNoHandler) {
    send(R"({"event":"InitTracker","body":{"config":{"appId":"a"}}})");
    EXPECT_EQ(TessavineTracker::instance().handler(), nullptr);
    EXPECT_EQ(context().appId, "a");
    EXPECT_EQ(context().deviceUUID, "");
    // Commands that need the handler do nothing and fail nothing.
    send(R"({"event":"SendEvent","body":{"eventName":"e"}})");
    send(R"({"event":"SuccessSignIn","body":{}})");
    send(R"({"event":"SuccessSignOut"})");
    // One line in all: it comes from the InitTracker, and the three commands after it added none.
    EXPECT_EQ(hostLines(), std::vector<std::string>{"Name for UUID cannot be empty."});
}

TEST_F(Dispatch, EveryInitReplacesTheHandler) {
    send(kInit);
    auto first = TessavineTracker::instance().handler();
    ASSERT_NE(first, nullptr);
    send(kInit);
    auto second = TessavineTracker::instance().handler();
    ASSERT_NE(second, nullptr);
    // Holding the first handler keeps its address from being used again, so two different pointers
    // really mean two handlers.
    EXPECT_NE(first, second);
    // The replaced handler is let go by the facade once its worker has ended
    // (never waited for on the host's thread): here, at the next InitTracker.
    ASSERT_TRUE(tessavine_test::waitUntil([&] { return first->workerFinished(); }));
    send(kInit);
    EXPECT_EQ(first.use_count(), 1);  // only this test holds the old one
}

// What the JSON parser says of `text`.
std::string parserMessage(const char* text) {
    // The expected text is taken from the library itself, so the tests do not depend on its exact
    // wording. Text that does parse gives an empty string.
    try {
        auto parsed = nlohmann::json::parse(text);
        (void)parsed;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(Dispatch, TextThatIsNotJsonLogsTheParsersMessage) {
    const std::string expected = parserMessage("{oops");
    send("{oops");
    // An empty text is not ignored like a null pointer: it goes to the parser and is logged as a
    // parse error, hence two lines below.
    send("");
    const auto lines = hostLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], expected);
    EXPECT_NE(lines[1].find("parse error"), std::string::npos);
}

TEST(SettingsFromConfig, KeepsWinMembersAsTextsWithoutThePrefix) {
    const auto config = VORA::Core::JsonValue::parse(
        R"({"appId":"a","win:DeferScope":"ALL","mac:Other":"x","win:DeferQueueMax":50,"win:":"e","wi":"x","WIN:DeferSendTimeout":"5"})");
    // The prefix is matched exactly and case counts, so "WIN:", "wi" and "mac:" are dropped along
    // with appId. A bare "win:" leaves the empty key. A value that is not a text, such as the
    // number 50, keeps its key but becomes an empty text.
    const std::map<std::string, std::string> expected{
        {"", "e"}, {"DeferQueueMax", ""}, {"DeferScope", "ALL"}};
    EXPECT_EQ(VORA::Tracker::settingsFromConfig(config), expected);
}

TEST_F(Dispatch, NullTextDoesNothing) {
    TriggerVoraThirdPartyTrackerEventCallbackFunc(nullptr);
    EXPECT_TRUE(log.pieces().empty());
}

// A failed init never reaches the first send, which switches the core log
// on: what refused a command is written while the log is off, and leaves it
// off. Commands that do nothing by design still say nothing.
TEST_F(Dispatch, RefusedCommandsAreWrittenWhileTheCoreLogIsOff) {
    struct Case {
        const char* message;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {R"({"event":"InitTracker","body":{"did":"abc","config":{"zoneType":"sandbox"}}})", {"invalid stoi argument"}},
        {R"({"event":"InitTracker","body":{"did":"abc","config":{"zoneType":"99999999999"}}})",
         {"stoi argument out of range"}},
        {R"({"event":"InitTracker","body":{"config":{"appId":"a"}}})", {"Name for UUID cannot be empty."}},
        {R"({"event":"SendRevenueEvent","body":{"eventName":"buy","data":{"price":4.99}}})", {"invalid stof argument"}},
        {"{oops", {parserMessage("{oops")}},
        {R"({"event":"Shutdown","body":{}})", {}},
        {R"({"event":"SendEvent"})", {}},
        {R"({"event":"SendRevenueEvent","body":{"eventName":"buy"}})", {}},
    };
    // The rows share one facade, so the switch and the log are reset before each: a row that
    // turned the log on, or wrote too much, fails alone and does not spoil the next.
    for (const Case& c : cases) {
        VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false);
        log.clear();
        send(c.message);
        EXPECT_EQ(hostLines(), c.logged) << c.message;
        // The refusal has to be written past the switch, not by turning it on, which would let
        // ordinary core lines through afterwards.
        EXPECT_FALSE(VORA::Core::Logger::LogSetting::getUseVoraCoreLog()) << c.message;
    }
}

// What the Windows DLL's entry point calls at process exit, after the system has
// ended every other thread: with no facade, nothing to do; with one, the held
// events reached the log on their own already.
TEST_F(Dispatch, TheSaveAtProcessExitFindsWhatTheHandlerHoldsOnDisk) {
    // This has to come before any other use of the tracker in the test, since even a look at the
    // context would create the facade.
    EXPECT_TRUE(TessavineTracker::saveBackupAtProcessExit());  // no facade work yet: nothing to do
    send(R"({"event":"InitTracker","body":{"did":"abc","config":{"appId":"app",)"
         R"("win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL"}}})");
    send(R"({"event":"SendEvent","body":{"eventName":"first"}})");
    send(R"({"event":"SendEvent","body":{"eventName":"second","customAttributes":{"n":2}}})");
    // The plain backup file is not how held events are kept while the handler runs; they go to a
    // log with a path of its own, which is read below.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "TessavineSendEventBackup"));

    // The write at the end itself runs only once every other thread has
    // ended (the exit test drives it); here the log has them on its own.
    const auto handler = TessavineTracker::instance().handler();
    // The restore runs apart from the host's thread, so it is waited for before the store is asked
    // for its log.
    handler->waitForBackupRestore();
    const auto logged = [&] {
        std::vector<std::string> names;
        const std::filesystem::path log = handler->store()->logPath();
        // No log yet counts as no events, so the wait below simply asks again.
        if (log.empty()) return names;
        // Decodes the bytes on disk, not the handler's memory, because only what is on disk
        // survives the process. The names come in the log's order, so the comparison also checks
        // that "first" precedes "second".
        for (const auto& entry : VORA::Tracker::StoreLog::read(tessavine_test::readFile(log)).live) {
            names.push_back(entry.event.eventName);
        }
        return names;
    };
    EXPECT_TRUE(tessavine_test::waitUntil([&] { return logged() == std::vector<std::string>{"first", "second"}; }))
        << ::testing::PrintToString(logged());
    // The gate waits for a sign-in that never comes and its scope is ALL, so neither event may
    // have been posted.
    EXPECT_EQ(server.requestCount(), 0u);
}

// The attributes of a command are printed straight from its parse: the
// request must be the very one their values, built and printed, give.
TEST_F(Dispatch, EventAttributesAreSentAsTheirValuesPrint) {
    struct Case {
        const char* custom;  // JSON text, or null for none
        const char* extra;
    };
    // The rows pick what a direct print could get wrong: keys out of order, a key given twice,
    // escapes, -0, 4.5e1, the largest unsigned 64-bit integer, and attributes that are no object.
    // A null pointer leaves customAttributes out, while "null" sends it as a JSON null.
    const Case cases[] = {
        {R"({"level":12,"stage":"forest","score":4.5e1,"first":true,"none":null})", R"({"partner":"s","channel":"m"})"},
        {R"({"b":{"y":[{"d":1,"c":2}],"x":0},"a":"\u00e9\n","b":-0})", R"({"category":"other","a":{"b":2,"a":1}})"},
        {R"([3,{"z":1,"y":{"b":1,"a":2,"b":3}},"s"])", R"([1])"},
        {"null", "null"},
        {R"("text")", R"({})"},
        {"18446744073709551615", R"({"customAttributes":{"q":1,"p":2}})"},
        {nullptr, R"({"b":1,"a":2})"},
    };
    send(kInit);
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.custom ? c.custom : "-") + " " + c.extra);
        std::string command = R"({"event":"SendEvent","body":{"eventName":"e",)";
        if (c.custom != nullptr) command += std::string(R"("customAttributes":)") + c.custom + ",";
        command += std::string(R"("moduleSpecificAttributes":)") + c.extra + "}}";
        send(command);
        // The server keeps the requests of earlier rows, so the count grows by one per row.
        // Waiting here before the next command makes the last request this row's own.
        ASSERT_TRUE(server.waitForRequests(++sent, tessavine_test::patience(std::chrono::seconds(10))));
        using VORA::Core::JsonValue;
        const auto built = VORA::Tracker::makeQueuedEvent(
            0, "e", c.custom ? JsonValue::parseElement(c.custom) : JsonValue(), JsonValue::parseElement(c.extra));
        // The context has not changed since kInit, so a snapshot taken now prints as the one the
        // worker used, and the bodies can be compared byte for byte.
        EXPECT_EQ(server.requests().back().body, VORA::Tracker::eventDocumentText(context(), built));
    }
}

// `levels` of objects ({"a":{"a":{}}}) or arrays ([[[]]]).
std::string nested(int levels, bool object) {
    std::string text;
    // One opening fewer than the levels, as the innermost pair is added whole: 3 levels of objects
    // give two openings, then {}, then two closings.
    for (int i = 1; i < levels; ++i) text += object ? R"({"a":)" : "[";
    text += object ? "{}" : "[]";
    // Needs at least one level: with 0 the count would be -1, which turns into a huge size.
    text += std::string(static_cast<std::size_t>(levels - 1), object ? '}' : ']');
    return text;
}

// The request wraps the attributes in levels of its own. A command can carry
// attributes 254 levels deep, but the receiving end reads no document deeper
// than 256: such an event is refused at the call, with a line, and the event
// after it goes as ever.
TEST_F(Dispatch, AnEventWhoseRequestWouldNestTooDeepIsRefusedAtTheCall) {
    struct Case {
        const char* name;
        const char* member;
        int levels;
        bool object;
        bool sent;
    };
    // The request adds four levels around custom attributes: 252 + 4 = 256 is still allowed, 253 +
    // 4 = 257 is refused, for arrays and objects alike. An extra object loses its own outermost
    // level when its members are merged, so 253 gives 252 + 4 = 256 and 254 gives 257.
    const Case cases[] = {
        {"custom252", "customAttributes", 252, false, true},  // a document of 256 levels
        {"custom253", "customAttributes", 253, false, false},
        {"custom253object", "customAttributes", 253, true, false},
        {"custom254", "customAttributes", 254, false, false},
        // The members of an object join the goal: one level fewer.
        {"extra253", "moduleSpecificAttributes", 253, true, true},
        {"extra254", "moduleSpecificAttributes", 254, true, false},
        // Extra attributes that are no object are not part of the request.
        {"extra254array", "moduleSpecificAttributes", 254, false, true},
    };
    send(kInit);
    log.clear();
    std::size_t arrived = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(std::string(R"({"event":"SendEvent","body":{"eventName":")") + c.name + R"(",")" + c.member +
             "\":" + nested(c.levels, c.object) + "}}");
        send(std::string(R"({"event":"SendEvent","body":{"eventName":"after-)") + c.name + R"("}})");
        // The event sent after each row arrives in either case, so a refused row adds one request
        // and an accepted row two.
        arrived += c.sent ? 2 : 1;
        ASSERT_TRUE(server.waitForRequests(arrived, std::chrono::minutes(2)));
        const auto requests = server.requests();
        const std::string& last = requests.back().body;
        EXPECT_NE(last.find(std::string("\"after-") + c.name + "\""), std::string::npos);
        if (c.sent) {
            // Events are posted in the order they were queued, so the row's own event is the one
            // just before the last.
            const std::string& event = requests[requests.size() - 2].body;
            EXPECT_NE(event.find(std::string("\"") + c.name + "\""), std::string::npos);
            EXPECT_FALSE(tessavine_receiver::nestedDeeperThan(event)) << "the receiver would refuse it";
            EXPECT_TRUE(hostLines().empty());
        } else {
            EXPECT_EQ(hostLines(), std::vector<std::string>{std::string("[Analytics][Tessavine] event refused, its "
                                                                        "request would nest deeper than 256 levels: ") +
                                                            c.name});
        }
        log.clear();
    }
    // Counts once more at the end, so that a refused event posted late, after its row was checked,
    // is still noticed.
    EXPECT_EQ(server.requestCount(), arrived);
}

TEST(TrackerInstance, ConcurrentFirstCallsShareOneFacade) {
    TessavineTracker::destroyInstance();
    // Sized before the threads start, so the references they hold stay valid. Each thread writes
    // only its own slot, and the slots are read after all have been joined, so no lock is needed.
    std::vector<TessavineTracker*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &TessavineTracker::instance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
    TessavineTracker::destroyInstance();
}

}  // namespace
