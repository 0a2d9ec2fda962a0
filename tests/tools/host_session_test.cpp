// The example sessions end to end: vora-host loads a private copy of the
// plug-in and runs a script, the attribution receiver stands in for the
// endpoints (reached through http_proxy), and the test reads what arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"
#include "tools/loopback/refusing_port.h"
#include "tracker/store/log_format.h"
#include "tracker/store/plain_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavine_test::ChildProcess;
using tessavine_test::ChildSetup;
using tessavine_test::writingTo;

const fs::path kExamples = TESSAVINE_EXAMPLES_DIR;
const char kBackupName[] = "TessavineSendEventBackup";

// On Windows the plug-in stays loaded until its process ends, and an ending
// process leaves what it kept in its own log, which the next start takes in.
// The checks here read the plain file: the log is folded into it, as an
// unload does elsewhere.
void foldLogsIntoPlainFile(const fs::path& folder) {
#ifdef _WIN32
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != sizeof("TessavineSendEventBackup.") - 1 + 16 || name.rfind(kBackupName, 0) != 0) continue;
        VORA::Tracker::StoreLog::Content log = VORA::Tracker::StoreLog::read(tessavine_test::readFile(entry.path()));
        fs::remove(entry.path());
        if (log.live.empty()) continue;
        // Kept purchases first, as they are sent first.
        std::vector<VORA::Tracker::EventRef> events;
        for (const bool purchases : {true, false}) {
            for (const auto& kept : log.live) {
                if ((kept.event.revenue != nullptr) != purchases) continue;
                events.push_back(std::make_shared<const VORA::Tracker::QueuedEvent>(kept.event));
            }
        }
        std::ofstream(folder / kBackupName, std::ios::binary)
            << VORA::Tracker::PlainFileText(log.contexts.back(), events).whole();
    }
#else
    (void)folder;
#endif
}
const char kSandboxUrl[] = "http://sandbox.tessavine.test/attribution/tessavine";

using tessavine_test::readFile;

std::vector<std::string> categories(const std::vector<json>& documents) {
    std::vector<std::string> names;
    for (const auto& document : documents) {
        names.push_back(document["body_data"]["eventData"]["goal"].value("category", "?"));
    }
    return names;
}

std::string account(const json& document) {
    return document["body_data"]["user"].value("externalUserID", "?");
}

class HostSession : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = folder.path() / "libtessavine_tracker.so";
        fs::copy_file(tessavine_test::builtPluginPath(tessavine_test::PluginVariant::Loopback), plugin);
    }

    // Starts the receiver for the sandbox zone; the plug-in reaches it as its proxy.
    void startReceiver(std::vector<std::string> options = {}) {
        const fs::path ports = folder.path() / "ports";
        fs::remove(ports);  // left by an earlier receiver
        std::vector<std::string> arguments = {ATTRIBUTION_RECEIVER_PATH, "--sandbox-port", "0", "--record",
                                              (folder.path() / "received.jsonl").string(), "--ports-file",
                                              ports.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        receiver = std::make_unique<ChildProcess>(writingTo(arguments, folder.path() / "receiver.out"));
        // Until a whole line is there: the file may be seen before its content.
        std::string written;
        for (int i = 0; i < 1000 && (written = readFile(ports)).find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::istringstream lines(written);
        std::string zone;
        lines >> zone >> proxyPort;
        ASSERT_EQ(zone, "sandbox") << readFile(folder.path() / "receiver.out");
    }

    // Runs vora-host over one script; what it prints goes to host.out.
    // The fixture's plug-in is a copy of its own, whose backup file the
    // sessions read: it is loaded where it is (--keep-backup).
    int runHost(const fs::path& script, std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {VORA_HOST_PATH, "--plugin", plugin.string(), "--keep-backup"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (!script.empty()) arguments.push_back(script.string());
        const int status = tessavine_test::runToEnd(
            writingTo(arguments, folder.path() / "host.out",
                      {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxyPort)},
                       {"no_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},
                       {"VORA_DEBUG_OUTPUT", std::nullopt},
                       // Under LeakSanitizer: its scan of thread-local storage
                       // crashes on the stale entries the unloaded plug-in
                       // leaves in the host's main thread.
                       {"LSAN_OPTIONS", "use_tls=0"}}));
        foldLogsIntoPlainFile(plugin.parent_path());
        return status;
    }

    std::string hostOutput() const { return readFile(folder.path() / "host.out"); }

    // The attribution documents the receiver got, in order of arrival.
    std::vector<json> received() const {
        std::vector<json> documents;
        std::istringstream lines(readFile(folder.path() / "received.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const json entry = json::parse(line);
            EXPECT_EQ(entry["target"], kSandboxUrl);
            EXPECT_EQ(entry["method"], "POST");
            if (entry.contains("document")) documents.push_back(entry["document"]);
        }
        return documents;
    }

    fs::path backupFile() const { return folder.path() / kBackupName; }

    // The names of the events in the backup file, in their order.
    std::vector<std::string> backedUpNames() const {
        std::vector<std::string> names;
        const json backup = json::parse(readFile(backupFile()));
        for (const auto& event : backup["events"]) {
            names.push_back(event["eventName"]);
        }
        return names;
    }

    tessavine_test::TempDir folder;
    fs::path plugin;
    int proxyPort = 0;
    std::unique_ptr<ChildProcess> receiver;
};

TEST_F(HostSession, FirstSessionHoldsEventsUntilSignInAndTheSecondRestoresTheRest) {
    startReceiver();
    ASSERT_EQ(runHost(kExamples / "first-session.txt"), 0) << hostOutput();

    const auto first = received();
    std::vector<std::string> ordinary;
    int purchases = 0;
    for (const auto& document : first) {
        EXPECT_EQ(document["appid"], "com.example.skyforge");
        const std::string name = document["body_data"]["eventData"]["goal"]["category"];
        if (name == "tessavine.ecommerce.order.completed") {
            ++purchases;
            EXPECT_EQ(document["body_data"]["eventData"]["goal"]["semanticAttributes"]["transactionID"],
                      "order-1001");
            continue;
        }
        ordinary.push_back(name);
        // Held events are built when sent, after the sign-in, and the sign-out
        // goes as the account that signs out: every one carries the account.
        EXPECT_EQ(account(document), "player-42") << name;
    }
    EXPECT_EQ(purchases, 1);
    EXPECT_EQ(ordinary, (std::vector<std::string>{"game_launched", "tutorial_step", "tutorial_step",
                                                  "tessavine.user.signin", "level_up",
                                                  "tessavine.user.signout"}));
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[2]["body_data"]["eventData"]["goal"]["customAttributes"], json({{"step", 2}}));
    ASSERT_TRUE(fs::exists(backupFile())) << hostOutput();
    EXPECT_EQ(backedUpNames(), std::vector<std::string>{"session_end"});

    // What the developer reads: commands echoed, the plug-in's lines relayed.
    const std::string output = hostOutput();
    EXPECT_NE(output.find("host     > {\"event\":\"SuccessSignIn\""), std::string::npos) << output;
    EXPECT_NE(output.find("plug-in  | [Analytics][Tessavine] send success.\n"), std::string::npos);
    EXPECT_NE(output.find(std::string("plug-in  | ") + kSandboxUrl + "\n"), std::string::npos);

    ASSERT_EQ(runHost(kExamples / "second-session.txt"), 0) << hostOutput();
    const auto all = received();
    ASSERT_EQ(all.size(), first.size() + 2) << hostOutput();
    EXPECT_EQ(categories({all.end() - 2, all.end()}),
              (std::vector<std::string>{"session_end", "tessavine.user.signin"}));
    EXPECT_EQ(all[first.size()]["body_data"]["eventData"]["goal"]["customAttributes"], json({{"minutes", 12}}));
    EXPECT_EQ(account(all[first.size()]), "player-42");
    EXPECT_FALSE(fs::exists(backupFile())) << "an empty queue removes the backup file";
}

TEST_F(HostSession, ContextCommandsChangeWhatLaterDocumentsCarry) {
    startReceiver();
    ASSERT_EQ(runHost(kExamples / "context-and-player.txt"), 0) << hostOutput();
    const auto documents = received();
    ASSERT_EQ(categories(documents), (std::vector<std::string>{"tessavine.user.signin", "server_switched",
                                                              "tessavine.user.signin"}));
    const json& before = documents[0]["body_data"]["device"]["alias"];
    const json& after = documents[1]["body_data"]["device"]["alias"];
    EXPECT_EQ(before["serverId"], "eu-west-1");
    EXPECT_EQ(before["analyticsId"], "analytics-7");
    EXPECT_EQ(after["serverId"], "eu-west-2");
    EXPECT_EQ(after["analyticsId"], "") << "a field left out of SetCommonContext is cleared";
    EXPECT_EQ(account(documents[1]), "player-42");
    EXPECT_EQ(account(documents[2]), "player-43");
}

// An answer such as 404 loses the event; a server that cannot be reached or
// fails on it (502) keeps it (unless "win:RetryUnsent" is "OFF"), and the
// session ending first writes it to the backup file, from which the next
// start sends it.
TEST_F(HostSession, AFailedSendIsLoggedAndOnlyWhatTheServerCouldNotTakeOrFailedOnIsKept) {
    struct Case {
        const char* name;
        const char* status;  // nullptr: the server is down
        const char* script;
        const char* expectedLine;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"status 404", "404", "failure-send.txt", "plug-in  | [Analytics][Tessavine] fail send.\n", false},
        {"status 502", "502", "failure-send.txt", "plug-in  | [Analytics][Tessavine] fail send.\n", true},
        {"server down", nullptr, "failure-send.txt", "plug-in  | [Analytics][Tessavine] fail send. exception\n",
         true},
        {"server down, no retry", nullptr, "failure-send-no-retry.txt",
         "plug-in  | [Analytics][Tessavine] fail send. exception\n", false},
    };
    const auto count = [](const std::string& text, const std::string& piece) {
        std::size_t found = 0;
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder.path() / "host.out");
        fs::remove(folder.path() / "received.jsonl");
        std::unique_ptr<tessavine_loopback::RefusingPort> refusing;
        if (c.status != nullptr) {
            startReceiver({"--status", c.status});
        } else {
            refusing = std::make_unique<tessavine_loopback::RefusingPort>();
            proxyPort = refusing->port();
        }
        ASSERT_EQ(runHost(kExamples / c.script), 0) << hostOutput();

        const std::string output = hostOutput();
        EXPECT_EQ(count(output, c.expectedLine), 2u) << output;  // the event and the purchase, once each
        EXPECT_EQ(count(output, "] kept for retry in "), c.kept ? 2u : 0u) << output;
        if (c.status != nullptr) {
            EXPECT_EQ(categories(received()),
                      (std::vector<std::string>{"shop_opened", "tessavine.ecommerce.order.completed"}));
            receiver.reset();
        }
        if (!c.kept) {
            EXPECT_FALSE(fs::exists(backupFile())) << "a failed event is not kept";
            continue;
        }
        // A kept purchase is sent before ordinary events, and saved so.
        EXPECT_EQ(backedUpNames(), (std::vector<std::string>{"tessavine.ecommerce.order.completed", "shop_opened"}));
        // The endpoint is back: the next start of the same context sends both.
        refusing.reset();
        fs::remove(folder.path() / "received.jsonl");
        startReceiver();
        ASSERT_EQ(runHost(kExamples / "second-session.txt"), 0) << hostOutput();
        EXPECT_EQ(categories(received()), (std::vector<std::string>{"tessavine.ecommerce.order.completed",
                                                                    "shop_opened", "tessavine.user.signin"}));
        receiver.reset();
        EXPECT_FALSE(fs::exists(backupFile()));
    }
}

TEST_F(HostSession, ABackupFileCutShortIsRecoveredFromItsTempCopyOrReported) {
    struct Case {
        const char* name;
        bool keepTempCopy;  // the good content survives as "<file>.temp"
        std::vector<std::string> expectedArrivals;
        const char* expectedLog;
    };
    const std::vector<Case> cases = {
        {"temp copy wins", true, {"level_started", "level_failed", "tessavine.user.signin"}, nullptr},
        {"no temp copy", false, {"tessavine.user.signin"}, "plug-in  | Json parse error in backup file : "},
    };
    startReceiver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = received().size();
        ASSERT_EQ(runHost(kExamples / "held-events.txt"), 0) << hostOutput();
        ASSERT_EQ(received().size(), before) << "held events went out";
        ASSERT_EQ(backedUpNames(), (std::vector<std::string>{"level_started", "level_failed"}));

        const std::string good = readFile(backupFile());
        if (c.keepTempCopy) std::ofstream(backupFile().string() + ".temp", std::ios::binary) << good;
        std::ofstream(backupFile(), std::ios::binary | std::ios::trunc) << good.substr(0, good.size() / 2);

        fs::remove(folder.path() / "host.out");
        // The log is off at load; --log makes the load's complaint visible.
        ASSERT_EQ(runHost(kExamples / "second-session.txt", {"--log"}), 0) << hostOutput();
        const auto all = received();
        EXPECT_EQ(categories({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}),
                  c.expectedArrivals);
        if (c.expectedLog != nullptr) {
            EXPECT_NE(hostOutput().find(c.expectedLog), std::string::npos) << hostOutput();
        }
        EXPECT_FALSE(fs::exists(backupFile().string() + ".temp"));
        EXPECT_FALSE(fs::exists(backupFile()));
    }
}

TEST_F(HostSession, ExitStatusTellsWhatWentWrong) {
    const fs::path script = folder.path() / "script.txt";
    std::ofstream(script) << "# a purchase, then a broken line\n"
                             "{\"event\":\"InitTracker\",\"body\":{\"did\":\"d\",\"config\":{\"zoneType\":1}}}\n"
                             "{\"event\":\"SendRevenueEvent\",\"body\":{\"eventName\":\"buy\",\"data\":{\"price\":\"1\"}}}\n"
                             "sleep soon\n"
                             "{\"event\":\"SendRevenueEvent\",\"body\":{\"eventName\":\"never\",\"data\":{\"price\":\"1\"}}}\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // after the program name
        int expected;
        const char* expectedMessage;
    };
    const std::string library = plugin.string();
    const std::vector<Case> cases = {
        {"help", {"--help"}, 0, "130  interrupted"},
        {"unknown option", {"--frobnicate"}, 1, "unknown option --frobnicate"},
        {"unreadable script", {"--plugin", library, (folder.path() / "absent.txt").string()}, 2,
         "cannot read script"},
        {"missing library", {"--plugin", (folder.path() / "absent.so").string(), script.string()}, 3,
         "cannot load plug-in"},
        {"missing symbol", {"--plugin", NOT_A_PLUGIN_PATH, script.string()}, 4,
         "has no symbol createVoraPluginInterface"},
        {"malformed line", {"--plugin", library, script.string()}, 5, "line 4: sleep needs a number of seconds"},
    };
    startReceiver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = folder.path() / (std::string(c.name) + ".out");
        std::vector<std::string> arguments = {VORA_HOST_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const int status = tessavine_test::runToEnd(
            writingTo(arguments, output, {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxyPort)}}));
        EXPECT_EQ(status, c.expected) << readFile(output);
        EXPECT_NE(readFile(output).find(c.expectedMessage), std::string::npos) << readFile(output);
    }
    // The lines before the broken one were handled, nothing after it.
    EXPECT_EQ(categories(received()), std::vector<std::string>{"buy"});
}

// The host names the mistakes the plug-in drops without a word, one line on
// standard error per finding, and still hands every command over as it
// stands; --strict-lint turns findings into exit status 9.
TEST_F(HostSession, TheLintNamesEachSilentMistakeOnItsLineAndHandsTheCommandOverUnchanged) {
    const std::string init = R"({"event":"InitTracker","body":{"did":"d","config":{"appId":"a","zoneType":1}}})";
    const std::string purchase = R"({"event":"SendRevenueEvent","body":{"eventName":"buy","data":{)";
    struct Case {
        const char* name;
        std::vector<std::string> lines;     // the script
        std::vector<std::string> findings;  // how each finding's line starts, in order
        std::vector<std::string> options = {};
        int expected = 0;
    };
    const std::vector<Case> cases = {
        {"a clean session",
         {init, R"({"event":"SendEvent","body":{"eventName":"e"}})",
          purchase + R"("price":"1.5","currency":"EUR","pid":"p","itemCount":2}}})"},
         {},
         {"--strict-lint"}},
        {"unknown command",
         {init, R"({"event":"Sendevent","body":{"eventName":"e"}})"},
         {R"(lint: line 2: unknown command "Sendevent" (nearest known: "SendEvent"))"}},
        {"command in another case",
         {R"({"event":"initTracker","body":{"did":"d"}})"},
         {R"(lint: line 1: unknown command "initTracker" (nearest known: "InitTracker"))"}},
        {"no command name",
         {init, R"({"body":{"eventName":"e"}})"},
         {R"(lint: line 2: no command name ("event" is missing or not a text))"}},
        {"event before the init",
         {R"({"event":"SendEvent","body":{"eventName":"e"}})", init},
         {R"(lint: line 1: "SendEvent" before a successful "InitTracker")"}},
        {"sign-in after a failed init",
         {R"({"event":"InitTracker","body":{"did":"","config":{"zoneType":1}}})", "# comment",
          R"({"event":"SuccessSignIn","body":{"data":{"accountId":"p"}}})"},
         {R"(lint: line 3: "SuccessSignIn" before a successful "InitTracker": the plug-in has no handler yet: )"
          R"(its sign-in event is dropped (the "InitTracker" of line 1 failed: its "did" is empty))"}},
        {"purchase before the init", {purchase + R"("price":"1","currency":"EUR","pid":"p"}}})"}, {}},
        {"price as a JSON number",
         {init, purchase + R"("price":4.99,"currency":"EUR","pid":"p"}}})"},
         {R"(lint: line 2: "price" 4.99 is a JSON number)"}},
        {"zoneType 1.0",
         {R"({"event":"InitTracker","body":{"did":"d","config":{"zoneType":1.0}}})"},
         {R"(lint: line 1: "zoneType" 1.0 is not an integer: the plug-in uses zone 2 (live))"}},
        {"zoneType that fails the init",
         {R"({"event":"InitTracker","body":{"did":"d","config":{"zoneType":"sandbox"}}})",
          R"({"event":"SuccessSignOut"})"},
         {R"(lint: line 1: "zoneType" "sandbox" is not integer text: the init fails ("invalid stoi argument"))",
          R"(lint: line 2: "SuccessSignOut" before a successful "InitTracker")"}},
        {"zoneType read short",
         {R"({"event":"InitTracker","body":{"did":"d","config":{"zoneType":"1.0"}}})"},
         {R"(lint: line 1: "zoneType" "1.0" is not integer text: the plug-in reads it as 1)"}},
        {"zoneType as integer text", {R"({"event":"InitTracker","body":{"did":"d","config":{"zoneType":"-1"}}})"}, {}},
        {"itemCount as text",
         {init, purchase + R"("price":"1","currency":"EUR","pid":"p","itemCount":"3"}}})"},
         {R"(lint: line 2: "itemCount" "3" is not an integer: the plug-in sends 0)"}},
        {"appId beside config",
         {R"({"event":"InitTracker","body":{"did":"d","appId":"a","config":{"zoneType":1}}})"},
         {R"(lint: line 1: "appId" is outside "config": the plug-in reads it only from "config")"}},
        {"appVersion and zoneType without config",
         {R"({"event":"InitTracker","body":{"did":"d","appVersion":"1.0","zoneType":1}})"},
         {R"(lint: line 1: "appVersion" is outside "config")", R"(lint: line 1: "zoneType" is outside "config")"}},
        {"accountId beside data",
         {init, R"({"event":"PlayerChange","body":{"accountId":"p"}})"},
         {R"(lint: line 2: "accountId" is outside "data": the plug-in ignores it)"}},
        {"purchase without currency and pid",
         {init, purchase + R"("price":"1","currency":""}}})"},
         {R"(lint: line 2: the purchase has no "currency" text)", R"(lint: line 2: the purchase has no "pid" text)"}},
        {"lines that are not JSON",
         {init, "slep 1", R"({"event":"SendEvent","body":{"eventName":"e"})", "[1]",
          std::string(300, '[') + std::string(300, ']')},
         {R"(lint: line 2: not JSON (line 1, column 1: )",
          R"(lint: line 3: not JSON (line 1, column 46: syntax error while parsing object - unexpected end of input)",
          R"(lint: line 4: the command is not a JSON object: the plug-in ignores it)",
          R"(lint: line 5: nested deeper than 256 levels: the plug-in refuses the text)"},
         {"--strict-lint"},
         9},
        {"a misspelt sleep is named", {init, "slep 1"}, {R"(lint: line 2: not JSON)"}},
        {"sign-in and player change with data but no account",
         {init, R"({"event":"SuccessSignIn","body":{"data":{}}})",
          R"({"event":"PlayerChange","body":{"data":{"accountId":7}}})", R"({"event":"SuccessSignIn","body":{}})"},
         {R"(lint: line 2: "data" has no "accountId" text: the plug-in makes the account empty)",
          R"(lint: line 3: "data" has no "accountId" text)"}},
        {"common context missing members",
         {init, R"({"event":"SetCommonContext","body":{"did":"d","appId":"a","serverId":1}})",
          R"({"event":"SetCommonContext","body":{"did":"d","appId":"a","analyticsId":"n","serverId":"s",)"
          R"("voraCountry":"DE"}})"},
         {R"(lint: line 2: "SetCommonContext" gives no "analyticsId", "serverId", "voraCountry" text: )"
          R"(the plug-in clears each field it is not given)"}},
        {"prices the plug-in cannot send",
         {init, purchase + R"("price":"nan","currency":"EUR","pid":"p"}}})",
          purchase + R"("price":"-inf","currency":"EUR","pid":"p"}}})",
          purchase + R"("price":"1e60","currency":"EUR","pid":"p"}}})",
          purchase + R"("price":"free","currency":"EUR","pid":"p"}}})", purchase + R"("currency":"EUR","pid":"p"}}})"},
         {R"(lint: line 2: "price" "nan" is not a finite number: the plug-in posts the price as null)",
          R"(lint: line 3: "price" "-inf" is not a finite number)",
          R"(lint: line 4: "price" "1e60" is beyond the float range: the plug-in drops the purchase )"
          R"(("stof argument out of range"))",
          R"(lint: line 5: "price" "free" is not a number: the plug-in drops the purchase ("invalid stof argument"))",
          R"(lint: line 6: the purchase has no "price")"}},
        {"consent choices",
         {R"({"event":"SetConsent","body":{"consent":" granted "}})",
          R"({"event":"InitTracker","body":{"did":"d","config":{"zoneType":1,"win:Consent":"GRANTD"}}})",
          R"({"event":"SetConsent","body":{"consent":"NO"}})", R"({"event":"SetConsent","body":{}})"},
         {R"(lint: line 2: "win:Consent" "GRANTD" is not GRANTED, PENDING or DENIED: the plug-in takes it as )"
          R"(PENDING and sends nothing)",
          R"(lint: line 3: "consent" "NO" is not GRANTED, PENDING or DENIED)",
          R"(lint: line 4: "SetConsent" has no "consent": the plug-in takes it as PENDING)"}},
        {"a command without its body",
         {init, R"({"event":"SendEvent"})", R"({"event":"SuccessSignOut"})"},
         {R"(lint: line 2: "SendEvent" has no "body": the plug-in ignores the command)"}},
        // Findings are printed with --quiet too, and fail the run with --strict-lint.
        {"quiet and strict",
         {R"({"event":"SendEvent","body":{"eventName":"e"}})", init},
         {R"(lint: line 1: "SendEvent" before a successful "InitTracker")"},
         {"--quiet", "--strict-lint"},
         9},
    };
    startReceiver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = folder.path() / "lint.txt";
        std::string text;
        for (const auto& line : c.lines) text += line + "\n";
        tessavine_test::writeFile(script, text);
        fs::remove(folder.path() / "host.out");

        ChildSetup setup;
        setup.arguments = {VORA_HOST_PATH, "--plugin", plugin.u8string()};
        setup.arguments.insert(setup.arguments.end(), c.options.begin(), c.options.end());
        setup.arguments.push_back(script.u8string());
        setup.environment = {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxyPort)},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt},
                             {"VORA_DEBUG_OUTPUT", std::nullopt},
                             {"LSAN_OPTIONS", "use_tls=0"}};
        setup.output = tessavine_test::Stream::File;
        setup.file = folder.path() / "host.out";
        setup.errors = tessavine_test::Stream::Pipe;
        ChildProcess host(setup);
        const std::string errors = host.readAll();
        EXPECT_EQ(host.wait(), c.expected) << errors << hostOutput();

        std::vector<std::string> findings;
        std::istringstream lines(errors);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, 5, "lint:") == 0) findings.push_back(line);
        }
        ASSERT_EQ(findings.size(), c.findings.size()) << errors;
        for (std::size_t i = 0; i < findings.size(); ++i) {
            EXPECT_EQ(findings[i].compare(0, c.findings[i].size(), c.findings[i]), 0)
                << findings[i] << "\n  does not start with\n" << c.findings[i];
        }
        const std::string output = hostOutput();
        EXPECT_EQ(output.find("lint:"), std::string::npos) << "findings go to standard error only";
        if (std::find(c.options.begin(), c.options.end(), "--quiet") != c.options.end()) continue;
        for (const auto& line : c.lines) {
            if (line[0] == '{') {
                EXPECT_NE(output.find("host     > " + line + "\n"), std::string::npos) << output;
            }
        }
    }
}

// --receiver starts the receiver beside vora-host, points the plug-in at it
// and stops it after the unload, so that it reports: the same on every
// system, the receiver being stopped politely (it prints its verdict).
TEST_F(HostSession, TheReceiverModeStartsStopsAndHearsTheReceiverOnEverySystem) {
    const fs::path wrong = folder.path() / "wrong.expect.jsonl";
    tessavine_test::writeFile(wrong, "{\"event\":\"never_sent\"}\n");
    struct Case {
        const char* name;
        fs::path expectation;
        int expected;
        const char* expectedReport;
    };
    const std::vector<Case> cases = {
        {"matches", kExamples / "first-session.expect.jsonl", 0, "the session matches the expectation: 7 events"},
        {"differs", wrong, 8, "never_sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder.path() / "host.out");
        fs::remove(backupFile());
        EXPECT_EQ(runHost(kExamples / "first-session.txt",
                          {"--receiver", "--quiet", "--expect", c.expectation.u8string()}),
                  c.expected)
            << hostOutput();
        const std::string output = hostOutput();
        EXPECT_NE(output.find("receiver | proxy listening on 127.0.0.1:"), std::string::npos) << output;
        EXPECT_NE(output.find(c.expectedReport), std::string::npos) << output;
    }
}

// The check mode runs a private copy of the plug-in by default: the event
// the first session leaves held is not restored by the next run, and nothing
// is written beside the plug-in. --keep-backup loads it where it is, and the
// held event then comes back (as unexpected) in the next run.
TEST_F(HostSession, TheCheckModeRepeatsAndWritesNothingBesideThePlugin) {
    const fs::path expectation = kExamples / "first-session.expect.jsonl";
    const auto check = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments = {VORA_HOST_PATH, "--plugin", plugin.u8string(),     "--receiver",
                                              "--quiet",      "--expect", expectation.u8string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back((kExamples / "first-session.txt").u8string());
        fs::remove(folder.path() / "host.out");
        const int status = tessavine_test::runToEnd(
            writingTo(arguments, folder.path() / "host.out",
                      {{"VORA_DEBUG_OUTPUT", std::nullopt}, {"LSAN_OPTIONS", "use_tls=0"}}));
        foldLogsIntoPlainFile(plugin.parent_path());
        return status;
    };
    const auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            if (entry.path().filename() != "host.out") names.push_back(entry.path().filename().u8string());
        }
        return names;
    };
    const std::vector<std::string> before = beside();
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_EQ(check({}), 0) << hostOutput();
        EXPECT_EQ(beside(), before);
    }
    EXPECT_EQ(check({"--keep-backup"}), 0) << hostOutput();
    EXPECT_TRUE(fs::exists(backupFile())) << "the held session_end is kept beside the plug-in";
    EXPECT_EQ(check({"--keep-backup"}), 8) << hostOutput();
    EXPECT_NE(hostOutput().find("unexpected   #1   sandbox  session_end"), std::string::npos) << hostOutput();
}

// A game in place of a script: vora-host runs it with http_proxy pointing at
// the receiver and exits with the check's status, or with the game's own
// when the game fails.
TEST_F(HostSession, TheCheckModeRunsAGameAndExitsWithTheChecksOrTheGamesStatus) {
    const fs::path wrong = folder.path() / "wrong.expect.jsonl";
    tessavine_test::writeFile(wrong, "{\"event\":\"never_sent\"}\n");
    const std::string expected = (kExamples / "game-check.expect.jsonl").u8string();
    const std::string game = GAME_CHECK_PATH;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // after the program name
        int expected;
        std::vector<const char*> said;  // in what vora-host and the receiver print
    };
    std::vector<Case> cases = {
        {"differs",
         {"--receiver", "--expect", wrong.u8string(), "--", game, plugin.u8string()},
         8,
         {"receiver | proxy listening on 127.0.0.1:", "missing", "never_sent"}},
        {"the game fails",
         {"--receiver", "--expect", wrong.u8string(), "--", game, (folder.path() / "none").u8string()},
         3,
         {"game-check: cannot load the plug-in",
          "failed (exit status 3); its status is vora-host's, the check's "
          "would have been 8"}},
        {"the game cannot be run",
         {"--receiver", "--", (folder.path() / "no-such-game").u8string()},
         127,
         {"vora-host: cannot run "}},
        {"no receiver", {"--", game, plugin.u8string()}, 1, {"-- COMMAND needs --receiver"}},
        {"a script too", {"--receiver", "script.txt", "--", game}, 1, {"a script and -- COMMAND cannot both"}},
        {"plug-in options", {"--receiver", "--keep-backup", "--", game}, 1, {"--keep-backup has no meaning with"}},
    };
#ifndef _WIN32
    // On Windows the game's DLL sends its queue while the process still runs
    // (or saves it as it ends), so only the purchase, posted on the game's
    // own thread, is sure to arrive before the game ends.
    cases.push_back({"matches",
                     {"--receiver", "--expect", expected, "--", game, plugin.u8string()},
                     0,
                     {"the session matches the expectation: 2 events"}});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {VORA_HOST_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        fs::remove(folder.path() / "host.out");
        EXPECT_EQ(tessavine_test::runToEnd(writingTo(
                      arguments, folder.path() / "host.out",
                      {{"VORA_DEBUG_OUTPUT", "none"}, {"http_proxy", std::nullopt}, {"LSAN_OPTIONS", "use_tls=0"}})),
                  c.expected)
            << hostOutput();
        for (const char* text : c.said)
            EXPECT_NE(hostOutput().find(text), std::string::npos) << text << "\n" << hostOutput();
    }
}

// A plug-in with https endpoints posts past any proxy the receiver can be:
// its tunnels are refused (nothing leaves the machine) and the session says
// why every event is missing and what to build instead.
TEST_F(HostSession, TheCheckModeSaysWhyAnHttpsBuildIsNotSeen) {
    if (std::string(SHIPPED_SANDBOX_ENDPOINT).compare(0, 8, "https://") != 0) {
        GTEST_SKIP() << "this build's plug-in has http endpoints";
    }
    fs::copy_file(tessavine_test::builtPluginPath(tessavine_test::PluginVariant::Shipped),
                  folder.path() / ("shipped-" + plugin.filename().u8string()));
    plugin = folder.path() / ("shipped-" + plugin.filename().u8string());
    EXPECT_EQ(runHost(kExamples / "first-session.txt",
                      {"--receiver", "--quiet", "--expect", (kExamples / "first-session.expect.jsonl").u8string()}),
              8)
        << hostOutput();
    const std::string output = hostOutput();
    EXPECT_NE(output.find("7 missing"), std::string::npos) << output;
    EXPECT_NE(output.find("to https endpoints ("), std::string::npos) << output;
    EXPECT_NE(output.find("it sees only http:// endpoints"), std::string::npos) << output;
    EXPECT_NE(output.find("the loopback build"), std::string::npos) << output;
}

// What vora-host echoes and reports of a script cannot steer the terminal,
// and a line of many megabytes is read and handed over whole. (Before any
// "InitTracker": the plug-in drops both, nothing is sent.)
TEST_F(HostSession, EchoedLinesAreEscapedAndLongLinesHandedOverWhole) {
    const std::string longLine =
        R"({"event":"SendEvent","body":{"eventName":")" + std::string(20 * 1024 * 1024, 'x') + "\"}}";
    const std::string hostile =
        "{\"event\":\"Send\x1b]0;owned\x07\xc2\x9b"
        "2J\x9b"
        "Event\"}";
    const fs::path script = folder.path() / "script.txt";
    tessavine_test::writeFile(script, longLine + "\n" + hostile + "\n");
    ChildSetup setup =
        writingTo({VORA_HOST_PATH, "--plugin", plugin.u8string(), script.u8string()}, folder.path() / "host.out",
                  {{"VORA_DEBUG_OUTPUT", std::nullopt}, {"LSAN_OPTIONS", "use_tls=0"}});
    EXPECT_EQ(tessavine_test::runToEnd(setup), 0);
    const std::string output = hostOutput();
    for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\x9b"}) {
        EXPECT_EQ(output.find(raw), std::string::npos) << "a raw control reached the output";
    }
    EXPECT_NE(output.find(R"(host     > {"event":"Send\u001b]0;owned\u0007\u009b2J\x9bEvent"})"), std::string::npos)
        << output.substr(0, 2000);
    EXPECT_NE(output.find(R"(lint: line 2: not JSON (line 1, column 15: )"), std::string::npos)
        << output.substr(0, 2000);
    EXPECT_NE(output.find("host     > " + longLine + "\n"), std::string::npos);
    EXPECT_NE(output.find(R"(lint: line 1: "SendEvent" before a successful "InitTracker")"), std::string::npos);
}

#ifdef _WIN32
// Windows only: there the DLL cannot wait for its threads while it unloads
// (the loader lock), so it stays until the host process ends and writes its
// backup file as the process ends. On Linux dlclose sends the queue first,
// which the sessions above show.
TEST_F(HostSession, AnEndingProcessKeepsEveryQueuedEventWithoutWaitingForTheEndpoint) {
    // In a folder whose name is not ASCII: the backup must land next to the DLL.
    const fs::path cafe = folder.path() / fs::u8path(u8"caf\u00e9");
    fs::create_directory(cafe);
    fs::rename(plugin, cafe / plugin.filename());
    plugin = cafe / plugin.filename();

    // The first event's request is held far longer than the test may take;
    // the others wait behind it in the queue, one more behind a closed gate.
    startReceiver({"--delay-ms", "60000"});
    const fs::path script = folder.path() / "stalled.txt";
    tessavine_test::writeFile(
        script,
        R"({"event":"InitTracker","body":{"did":"d","config":{"appId":"a","zoneType":1,)"
        R"("win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"INCLUDE","win:DeferEventList":"held"}}})" "\n"
        R"({"event":"SendEvent","body":{"eventName":"in_flight"}})" "\n"
        "sleep 0.5\n"
        R"({"event":"SendEvent","body":{"eventName":"ready_1"}})" "\n"
        R"({"event":"SendEvent","body":{"eventName":"held"}})" "\n"
        R"({"event":"SendEvent","body":{"eventName":"ready_2","customAttributes":{"n":2}}})" "\n");

    std::vector<std::string> arguments = {VORA_HOST_PATH, "--plugin", plugin.u8string(), "--keep-backup",
                                          script.u8string()};
    ChildProcess host(writingTo(arguments, folder.path() / "host.out",
                                {{"http_proxy", "http://127.0.0.1:" + std::to_string(proxyPort)},
                                 {"no_proxy", std::nullopt},
                                 {"NO_PROXY", std::nullopt}}));
    // Ends by itself, long before the held request would be answered: a hang
    // in FreeLibrary or at process exit ends it with -1 here.
    EXPECT_EQ(host.wait(std::chrono::seconds(20)), 0) << hostOutput();
    EXPECT_NE(hostOutput().find("host     > FreeLibrary returned after "), std::string::npos) << hostOutput();

    const fs::path backup = cafe / kBackupName;
    foldLogsIntoPlainFile(cafe);
    ASSERT_TRUE(fs::exists(backup)) << hostOutput();
    const json saved = json::parse(readFile(backup));
    std::vector<std::string> names;
    for (const auto& event : saved["events"]) names.push_back(event["eventName"]);
    // Every event the process held, in the order queued; the request under
    // way when it ended was never answered, and is kept to be sent again.
    EXPECT_EQ(names, (std::vector<std::string>{"in_flight", "ready_1", "held", "ready_2"}));
    EXPECT_EQ(saved["events"][3]["customAttributes"], json({{"n", 2}}));
    EXPECT_EQ(saved["context"]["appid"], "a");
}
#endif

}  // namespace
