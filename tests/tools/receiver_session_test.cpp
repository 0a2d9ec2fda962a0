// The receiver as a game's CI uses it: vora-host --receiver plays a script
// against a fresh receiver, which compares the session with its expectation
// and rehearses failures; --strict refuses broken documents; the live page
// answers only requests addressed to this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"
#include "tests/tools/raw_http.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavine_test::ChildProcess;
using tessavine_test::writingTo;
using tessavine_test::readFile;
using tessavine_test::writeFile;
using tessavine_test::askFor;
using tessavine_test::converse;
using tessavine_test::waitUntil;

const fs::path kExamples = TESSAVINE_EXAMPLES_DIR;

// Each test gets its own temporary folder holding a copy of the plug-in, the receiver's record and
// the captured output. A test either starts a receiver itself with startReceiver, which leaves it
// running in `receiver` until the test calls stop(), or lets vora-host start one through
// playWithReceiver. Several starts within one test share the folder, so whatever one run leaves
// there is visible to the next.
class ReceiverSession : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = folder.path() / "libtessavine_tracker.so";
        fs::copy_file(tessavine_test::builtPluginPath(tessavine_test::PluginVariant::Loopback), plugin);
    }

    // Starts the receiver alone; returns the ports it wrote.
    std::map<std::string, int> startReceiver(std::vector<std::string> options) {
        // The ports file is the sign that the receiver is ready. A file left by an earlier start
        // in the same test would end the wait below at once and hand back the ports of a receiver
        // that has already stopped, so it is removed first.
        const fs::path ports = folder.path() / "ports";
        fs::remove(ports);
        // The record path is the same at each start, and the strict test counts on lines of
        // earlier receivers staying in it. The caller's options come after these fixed ones.
        std::vector<std::string> arguments = {ATTRIBUTION_RECEIVER_PATH, "--ports-file", ports.string(), "--record",
                                              (folder.path() / "received.jsonl").string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        receiver = std::make_unique<ChildProcess>(writingTo(arguments, folder.path() / "receiver.out"));
        // Waits at most 1000 times 10 ms, about ten seconds, and does not fail when the file never
        // comes. Callers therefore assert that the zone's name is in the returned map before they
        // use its port: operator[] on a missing name would quietly give port 0.
        for (int i = 0; i < 1000 && !fs::exists(ports); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::map<std::string, int> found;
        // The file is read as pairs of a name and a number separated by white space, until a pair
        // fails to parse. For example "sandbox 40001" followed by "ui 40002" gives two entries.
        std::istringstream lines(readFile(ports));
        std::string name;
        int port = 0;
        while (lines >> name >> port) found[name] = port;
        return found;
    }

    // vora-host --receiver over a script; what both print goes to host.out.
    int playWithReceiver(const std::string& script, std::vector<std::string> options) {
        // With the old file gone, output() cannot show text from an earlier play, which might
        // satisfy the next case's search by accident.
        fs::remove(folder.path() / "host.out");
        // The script's path is pushed last, after the caller's options. The result is the exit
        // status of vora-host, not of the receiver it starts, which is why the statuses expected
        // here differ from those of receiver->stop().
        std::vector<std::string> arguments = {VORA_HOST_PATH, "--receiver", "--quiet", "--plugin", plugin.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back((kExamples / script).string());
        return tessavine_test::runToEnd(writingTo(arguments, folder.path() / "host.out",
                                                  {{"VORA_DEBUG_OUTPUT", "none"},
                                                   {"http_proxy", "http://127.0.0.1:9"},  // replaced by the host
                                                   {"LSAN_OPTIONS", "use_tls=0"}}));
    }

    std::string output() const { return readFile(folder.path() / "host.out"); }

    // Declared first and so destroyed last: the `receiver` object is gone before the folder's own
    // destructor runs.
    tessavine_test::TempDir folder;
    fs::path plugin;
    std::unique_ptr<ChildProcess> receiver;
};

// Each case writes its own expectation, plays a script and checks both the exit status and certain
// lines of the output. The status is 0 when the session matches, 8 when an event differs, is
// unexpected or has findings, and 7 when the receiver ends before it listens, as it does on a
// malformed expectation.
TEST_F(ReceiverSession, ExpectModeReportsTheDifferenceInItsExitStatus) {
    // One JSON object per line, seven in all, in the order the events should arrive. The keys
    // under "members" are dotted paths into the document, and only members named here are
    // compared.
    const std::string firstSession =
        "{\"event\":\"game_launched\",\"zone\":\"sandbox\",\"members\":{\"customAttributes.coldStart\":true}}\n"
        "{\"event\":\"tutorial_step\",\"members\":{\"customAttributes.step\":1}}\n"
        "{\"event\":\"tutorial_step\",\"members\":{\"customAttributes.step\":2}}\n"
        "{\"event\":\"tessavine.user.signin\",\"members\":{\"body_data.user.externalUserID\":\"player-42\"}}\n"
        "{\"event\":\"tessavine.ecommerce.order.completed\",\"anyOrder\":true,"
        "\"members\":{\"semanticAttributes.transactionID\":\"order-1001\"}}\n"
        "{\"event\":\"level_up\",\"members\":{\"questId\":\"q-17\"}}\n"
        "{\"event\":\"tessavine.user.signout\",\"members\":{\"body_data.user.externalUserID\":\"player-42\"}}\n";
    std::string wrongStep = firstSession;
    wrongStep.replace(wrongStep.find("step\":2"), 7, "step\":3");
    // The expected statuses fit only one of the two cases that use them. With sandbox=500 and the
    // first sandbox request set to 503, the two events get 503 and then 500. With --first for the
    // live zone, sandbox goes on answering 200, so both expectations fail.
    const std::string failures =
        "{\"event\":\"shop_opened\",\"status\":503}\n"
        "{\"event\":\"tessavine.ecommerce.order.completed\",\"status\":500}\n";
    // These lines name events without any members, so all six match. The case still ends with
    // status 8 because of the 11 findings, which shows that findings alone are enough to fail a
    // session.
    const std::string mistakes =
        "{\"event\":\"game_launched\"}\n{\"event\":\"tessavine.user.signin\"}\n"
        "{\"event\":\"tessavine.ecommerce.order.completed\",\"anyOrder\":true}\n{\"event\":\"tessavine.user.signin\"}\n"
        "{\"event\":\"level_up\"}\n{\"event\":\"server_switched\"}\n";
    struct Case {
        const char* name;
        const char* script;
        std::string expectation;
        std::vector<std::string> options;
        int exitStatus;
        std::vector<std::string> lines;  // each must be in the output
    };
    const std::vector<Case> cases = {
        {"the session as expected", "first-session.txt", firstSession, {}, 0,
         {"receiver | the session matches the expectation: 7 events, in order, no findings"}},
        {"a member differs", "first-session.txt", wrongStep, {}, 8,
         {"receiver |   differs      #3   sandbox  tutorial_step  (line 3)",
          "receiver |                      customAttributes.step is 2, expected 3",
          "7 expected, 7 arrived: 6 as expected, 1 differ, 0 missing, 0 out of order, 0 unexpected, 0 findings"}},
        {"findings fail a complete session", "mistakes.txt", mistakes, {}, 8,
         {"receiver |   finding      #1   sandbox  game_launched: appid is empty",
          "6 expected, 6 arrived: 6 as expected, 0 differ, 0 missing, 0 out of order, 0 unexpected, 11 findings"}},
        {"failures rehearsed per zone and for the first N", "failure-send.txt", failures,
         {"--status", "sandbox=500", "--first", "sandbox=1:503"}, 0,
         {"receiver | sandbox  shop_opened  account=(empty)  goal={\"category\":\"shop_opened\"}  -> 503",
          "receiver | the session matches the expectation: 2 events"}},
        {"the first N of another zone leave sandbox alone", "failure-send.txt", failures, {"--first", "live=5:503"}, 8,
         {"receiver |                      status 200, expected 503"}},
        {"the starting session for a game's own script", "session.txt",
         readFile(kExamples / "session.expect.jsonl"), {}, 0,
         {"receiver | expecting 5 events (",
          "receiver | the session matches the expectation: 5 events, in order, no findings"}},
        {"one event expected", "failure-send.txt", "{\"event\":\"shop_opened\"}\n", {}, 8,
         {"receiver | expecting 1 event (", "1 expected, 2 arrived: 1 as expected"}},
        {"a malformed expectation", "first-session.txt", "{\"event\":\"x\",\"zones\":\"sandbox\"}\n", {}, 7,
         {"expect.jsonl: line 1: unknown key \"zones\"", "vora-host: --receiver: the receiver ended before it listened"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path expectation = folder.path() / "expect.jsonl";
        writeFile(expectation, c.expectation);
        std::vector<std::string> options = {"--expect", expectation.string()};
        options.insert(options.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(playWithReceiver(c.script, options), c.exitStatus) << output();
        for (const auto& line : c.lines) EXPECT_NE(output().find(line), std::string::npos) << line << "\n" << output();
        // All cases share the folder, so what one play leaves under this name is cleared before
        // the next could pick it up. Removing a name that does not exist is no error.
        fs::remove(folder.path() / "TessavineSendEventBackup");
    }
}

// Five receivers run one after the other on the same record file. The option matters only for a
// body that parses as JSON but breaks the format: it gets 400 with --strict and 200 without, while
// a body that is no JSON gets 400 either way.
TEST_F(ReceiverSession, StrictAnswers400ToADocumentThatBreaksTheWireFormat) {
    const json good = json::parse(R"({"appid":"com.example.skyforge","body_data":{
        "app":{"packageName":"com.example.skyforge","version":"1.4.0"},
        "device":{"alias":{"analyticsId":"analytics-7","appId":"com.example.skyforge","did":"abc",
                           "serverId":"eu-west-1","voraCountry":"DE"},
                  "deviceUUID":"9e27225e-9ed5-3302-8135-e2919391b88c","osName":"Windows",
                  "osVersion":"6.1.0.18","platform":"steam"},
        "eventData":{"goal":{"category":"level_up","customAttributes":{"level":2}}},
        "user":{"externalUserID":"player-42"}}})");
    json broken = good;
    // The copy lacks exactly one required member, so its record must hold exactly one finding,
    // which is compared as a whole below.
    broken["body_data"].erase("app");
    const std::string post = "POST /attribution/tessavine HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        bool strict;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {true, good.dump(), 200}, {true, broken.dump(), 400}, {true, "{not json", 400},
        {false, broken.dump(), 200}, {false, "{not json", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + (c.strict ? " strict" : ""));
        std::vector<std::string> options = {"--sandbox-port", "0"};
        if (c.strict) options.push_back("--strict");
        auto ports = startReceiver(options);
        ASSERT_TRUE(ports.count("sandbox")) << readFile(folder.path() / "receiver.out");
        EXPECT_EQ(askFor(ports["sandbox"], post, c.body), c.status);
        // The receiver exits with 0 although it refused documents: without --expect there is no
        // session to judge. It is stopped before the next start replaces the pointer, and before
        // the record is read.
        EXPECT_EQ(receiver->stop(), 0);
    }
    // Each request is recorded with what the checks found.
    std::istringstream lines(readFile(folder.path() / "received.jsonl"));
    std::vector<json> findings;
    for (std::string line; std::getline(lines, line);) findings.push_back(json::parse(line)["findings"]);
    // Refused requests are recorded too, so there is one line per case, and the index of a line is
    // the index of its case. The check must stop the test on a mismatch, because the lines below
    // index into the vector.
    ASSERT_EQ(findings.size(), cases.size());
    EXPECT_EQ(findings[0], json::array());
    EXPECT_EQ(findings[1], json({"level_up: body_data.app is missing (an object)"}));
    EXPECT_EQ(findings[2], json({"(not JSON): body is not JSON (9 bytes)"}));
}

TEST_F(ReceiverSession, ALivePageThatReconnectsGetsWhatCameAfterTheLastEventItSaw) {
    auto ports = startReceiver({"--sandbox-port", "0", "--http-ui", "0"});
    ASSERT_TRUE(ports.count("ui") && ports.count("sandbox")) << readFile(folder.path() / "receiver.out");
    // askFor returns only once a status line has come back, so the three posts arrive one at a
    // time and get the ids 1, 2 and 3 in this order.
    for (const char* name : {"first", "second", "third"}) {
        const std::string document = "{\"body_data\":{\"eventData\":{\"goal\":{\"category\":\"" + std::string(name) + "\"}}}}";
        askFor(ports["sandbox"], "POST /attribution/tessavine HTTP/1.1\r\nHost: 127.0.0.1\r\n", document);
    }
    const std::string host = "Host: 127.0.0.1:" + std::to_string(ports["ui"]) + "\r\n";
    // An event stream has no end of its own, so reading stops at the name of the last event
    // expected. Having claimed to have seen event 1, the page must be sent 2 and 3 but not 1
    // again.
    const std::string stream = converse(ports["ui"], "GET /events HTTP/1.1\r\n" + host + "Last-Event-ID: 1\r\n", "",
                                        "\"third\"");
    EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
    EXPECT_EQ(stream.find("id: 1\n"), std::string::npos) << stream;
    const auto second = stream.find("id: 2\nevent: arrival\ndata: {");
    ASSERT_NE(second, std::string::npos) << stream;
    EXPECT_NE(stream.find("\"event\":\"second\"", second), std::string::npos) << stream;
    EXPECT_NE(stream.find("id: 3\nevent: arrival\ndata: {"), std::string::npos) << stream;

    // A page still listening does not hold the receiver up when it stops.
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(ports["ui"]));
    ASSERT_EQ(::connect(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Event 3 is the newest, so nothing is left to replay and the connection simply stays open.
    const std::string request = "GET /events HTTP/1.1\r\n" + host + "Last-Event-ID: 3\r\n\r\n";
    ::send(listening, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    // Waiting for the first bytes of the answer makes sure the receiver is already serving this
    // page. Stopping it any earlier might test nothing but a connection that was never picked up.
    // The socket is closed only after the stop, so the page is still listening while the receiver
    // shuts down.
    EXPECT_GT(::recv(listening, chunk, sizeof chunk, 0), 0);
    EXPECT_EQ(receiver->stop(), 0) << "killed after waiting for the listening page";
    ::close(listening);
}

TEST_F(ReceiverSession, TheLivePageAnswersOnlyRequestsAddressedToThisMachine) {
    auto ports = startReceiver({"--sandbox-port", "0", "--http-ui", "0"});
    ASSERT_TRUE(ports.count("ui")) << readFile(folder.path() / "receiver.out");
    const std::string port = std::to_string(ports["ui"]);
    struct Case {
        std::string host;
        std::string path;
        int status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, "/", 200},        {"localhost:" + port, "/live.js", 200},
        {"127.0.0.1:" + port, "/other", 404},   {"attacker.example:" + port, "/", 403},
        {"attacker.example:" + port, "/events", 403}, {"127.0.0.1", "/", 403},
        {"attacker.example:" + port, "/detail?seq=1", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + c.path);
        EXPECT_EQ(askFor(ports["ui"], "GET " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n"), c.status);
    }
    EXPECT_EQ(receiver->stop(), 0);
}

// After each awkward request a plain one must still get 200, so a crash or a hang is pinned to the
// case that caused it. The output and the record are read only after the receiver has stopped.
TEST_F(ReceiverSession, WhatCouldKnockItOverIsRefusedAndItKeepsAnswering) {
    auto ports = startReceiver({"--sandbox-port", "0", "--http-ui", "0"});
    ASSERT_TRUE(ports.count("sandbox") && ports.count("ui")) << readFile(folder.path() / "receiver.out");
    const int sandbox = ports["sandbox"];
    const std::string post = "POST /attribution/tessavine HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string good = "{\"body_data\":{\"eventData\":{\"goal\":{\"category\":\"still_here\"}}}}";
    const std::string ownOrigin = "Origin: http://127.0.0.1:" + std::to_string(sandbox) + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        // False where the head brings its own Content-Length or Transfer-Encoding; converse would
        // otherwise add a correct length beside it, and the case would test a repeated or
        // conflicting header instead.
        bool withLength;
        int status;
    };
    // The two cases on size sit on either side of the limit. 1048577 is one byte more than 1 MiB
    // and is refused on the announced length alone, as no body follows. Exactly 1 MiB of spaces
    // passes the size check and fails only for not being JSON. In the chunked case the text after
    // the last chunk looks like a second request, which must not be taken for one.
    const std::vector<Case> cases = {
        {"200 KB of nested brackets", post, std::string(100000, '[') + std::string(100000, ']'), true, 400},
        {"a goal nested 5,000 deep",
         post, "{\"body_data\":{\"eventData\":{\"goal\":{\"x\":" + std::string(5000, '[') + std::string(5000, ']') +
                   "}}}}", true, 400},
        {"a page of another site", post + "Origin: http://attacker.example\r\n", good, true, 403},
        {"a sandboxed page", post + "Origin: null\r\n", good, true, 403},
        {"another port of this machine", post + "Origin: http://127.0.0.1:1\r\n", good, true, 403},
        {"its own origin", post + ownOrigin, good, true, 200},
        {"Content-Length -1", post + "Content-Length: -1\r\n", good, false, 400},
        {"Content-Length 2^64-1", post + "Content-Length: 18446744073709551615\r\n", good, false, 400},
        {"a body over 1 MiB", post + "Content-Length: 1048577\r\n", "", false, 413},
        {"a body of 1 MiB", post, std::string(1 << 20, ' '), true, 400},
        {"another site's origin, then its own", post + "Origin: http://attacker.example\r\n" + ownOrigin, good, true,
         400},
        {"a chunked body", post + "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n" + post + "\r\n", false,
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(askFor(sandbox, c.head, c.body, c.withLength), c.status);
        EXPECT_EQ(askFor(sandbox, post, good), 200) << "answering after it";
    }
    const std::string ui = "Host: 127.0.0.1:" + std::to_string(ports["ui"]) + "\r\n";
    EXPECT_EQ(askFor(ports["ui"], "GET /events HTTP/1.1\r\n" + ui + "Origin: http://attacker.example\r\n"), 403);
    EXPECT_EQ(askFor(ports["ui"], "GET / HTTP/1.1\r\n" + ui + "Origin: http://127.0.0.1:" +
                                      std::to_string(ports["ui"]) + "\r\n"), 200);
    EXPECT_EQ(receiver->stop(), 0) << readFile(folder.path() / "receiver.out");

    const std::string out = readFile(folder.path() / "receiver.out");
    EXPECT_NE(out.find("receiver | sandbox  refused: POST /attribution/tessavine from Origin http://attacker.example  -> 403"),
              std::string::npos) << out;
    EXPECT_NE(out.find("receiver | sandbox  refused: Content-Length \"-1\" is not a length  -> 400"), std::string::npos);
    EXPECT_NE(out.find("receiver | sandbox  refused: a body of 1048577 bytes is larger than 1048576  -> 413"),
              std::string::npos);
    EXPECT_NE(out.find("wire     (nested too deep): body is nested deeper than 256 levels (200000 bytes)"),
              std::string::npos);
    // A refused page's request is not part of the session.
    std::size_t recorded = 0;
    std::istringstream lines(readFile(folder.path() / "received.jsonl"));
    for (std::string line; std::getline(lines, line);) ++recorded;
    EXPECT_NE(out.find("receiver | sandbox  refused: the header field Origin is repeated  -> 400"), std::string::npos);
    // Twelve cases with one plain request after each make 24 requests. Eight are refused before
    // their body is looked at: three foreign origins, the repeated origin, two bad lengths, the
    // oversized body and the chunked one. That leaves 16 lines. A new case changes the 8 if it is
    // refused in this way.
    EXPECT_EQ(recorded, cases.size() * 2 - 8) << "the eight refused by the server or for their origin are not kept";
}

// Threads (tasks) the user runs now, all processes together.
std::size_t threadsOf(uid_t user) {
    std::size_t count = 0;
    for (const auto& process : fs::directory_iterator("/proc")) {
        std::error_code missing;
        // The error code keeps entries of /proc without a task folder, and processes that have
        // just ended, from throwing: the loop over them is simply empty.
        for (const auto& task : fs::directory_iterator(process.path() / "task", missing)) {
            std::istringstream status(readFile(task.path() / "status"));
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("Uid:", 0) == 0) {
                    // The line lists several ids and the first is the real user id. stoul skips
                    // the leading tab and stops after that number, so "Uid:", tab, "1000", tab,
                    // "1000" gives 1000.
                    count += std::stoul(line.substr(4)) == user ? 1 : 0;
                    break;
                }
            }
        }
    }
    return count;
}

// The sanitizer's options for a program another user runs: a suppressions
// file named in them is copied into `shared`, which that user can read.
std::optional<std::string> sanitizerOptionsFor(const fs::path& shared) {
    const char* options = std::getenv("TSAN_OPTIONS");
    // Nothing is returned when the variable is unset, and the caller then leaves it out of the
    // child's environment. Options that name no suppressions file come back unchanged.
    if (options == nullptr) return std::nullopt;
    std::string text = options;
    const std::string key = "suppressions=";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return text;
    const std::size_t from = at + key.size();
    // Options are separated by colons. When the file is the last one, find gives npos and min cuts
    // it to the end of the text. From "a=1:suppressions=/src/x.supp:b=2" the path "/src/x.supp" is
    // copied and replaced by the copy's, and the options around it stay.
    const std::size_t to = std::min(text.find(':', from), text.size());
    const fs::path copy = shared / "tsan.supp";
    fs::copy_file(text.substr(from, to - from), copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0644));
    return text.replace(from, to - from, copy.string());
}

TEST_F(ReceiverSession, OutOfThreadsItAnswers503AndKeepsAnswering) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0) {
        GTEST_SKIP() << "lowering another user's process limit needs root and a 'nobody' user";
    }
    // The limit counts every process of the user, so the receiver runs as a
    // user of its own: an id no account has, taken at random, which nothing
    // else running (another run of this suite included) shares.
    std::random_device random;
    uid_t user = 0;
    // Draws ids from 200000 to 299999 until one has neither an account nor a running task. A task
    // already running under the id would use up part of the limit and shift the point at which
    // threads run out.
    do {
        user = static_cast<uid_t>(200000 + random() % 100000);
    } while (::getpwuid(user) != nullptr || threadsOf(user) != 0);
    // Another user's receiver, under a process limit it meets at about 40
    // connections.
    fs::permissions(folder.path(), fs::perms::others_exec, fs::perm_options::add);
    const fs::path shared = folder.path() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    const fs::path ports = shared / "ports";
    // A copy the other user may run: the build tree may lie in a folder of
    // the owner's alone.
    const fs::path program = shared / "attribution-receiver";
    fs::copy_file(ATTRIBUTION_RECEIVER_PATH, program);
    fs::permissions(program, fs::perms(0755));
    const std::string limit = "40";
    // prlimit sets the limit and then runs the receiver under it. startReceiver is not used here,
    // since it can neither change the user nor run the copied program.
    auto setup = writingTo({"prlimit", "--nproc=" + limit, program.string(),
                            "--sandbox-port", "0", "--ports-file", ports.string()},
                           folder.path() / "receiver.out");
    setup.user = tessavine_test::ChildUser{user, nobody->pw_gid};
    if (auto options = sanitizerOptionsFor(shared)) setup.environment["TSAN_OPTIONS"] = std::move(options);
    receiver = std::make_unique<ChildProcess>(setup);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(ports); }, std::chrono::seconds(60)))
        << readFile(folder.path() / "receiver.out");
    std::istringstream lines(readFile(ports));
    std::string zone;
    int sandbox = 0;
    ASSERT_TRUE(lines >> zone >> sandbox);

    // Connections that send nothing: each holds a thread until it ends.
    std::vector<int> idle;
    // 120 connections are three times the limit, so threads run out well before the end.
    // Connecting succeeds even then, because the kernel completes the handshake for a listening
    // socket before the program takes the connection.
    for (int i = 0; i < 120; ++i) {
        idle.push_back(tessavine_test::connectTo(sandbox));
        ASSERT_GE(idle.back(), 0) << i;
    }
    const std::string refusal = "receiver | sandbox  refused: no thread could be started for the connection  -> 503";
    EXPECT_TRUE(waitUntil([&] { return readFile(folder.path() / "receiver.out").find(refusal) != std::string::npos; },
                          std::chrono::seconds(60)))
        << readFile(folder.path() / "receiver.out");
    // The last connection is the one to look at: the earlier ones hold the threads by then, so it
    // must have been refused. Searching backwards from position 0 tests whether the answer starts
    // with this text.
    EXPECT_EQ(tessavine_test::receiveUntil(idle.back(), "\r\n").rfind("HTTP/1.1 503 ", 0), 0u);
    for (const int fd : idle) ::close(fd);

    // Once they have gone it answers as before.
    const std::string good = "{\"body_data\":{\"eventData\":{\"goal\":{\"category\":\"still_here\"}}}}";
    // Closing a socket here does not end its thread at the same instant, so early attempts may
    // still be refused. The request is repeated until one gets 200.
    EXPECT_TRUE(waitUntil([&] { return askFor(sandbox, "POST /attribution/tessavine HTTP/1.1\r\n", good) == 200; },
                          std::chrono::seconds(60)));
    EXPECT_EQ(receiver->stop(), 0) << readFile(folder.path() / "receiver.out");
}

TEST_F(ReceiverSession, TerminalEscapesFromARequestReachTheOutputEscaped) {
    auto ports = startReceiver({"--sandbox-port", "0", "--pretty"});
    ASSERT_TRUE(ports.count("sandbox")) << readFile(folder.path() / "receiver.out");
    // ESC ] title BEL, CSI as C1 (U+009B), DEL, and a byte that is not UTF-8.
    const std::string hostile = "\x1b]0;owned\x07\xc2\x9b" "2J\x7f\xff";
    // The category holds a raw C1 CSI and an escaped ESC.
    const std::string body =
        "{\"body_data\":{\"eventData\":{\"goal\":{\"category\":\"\xc2\x9b" "31ma\\u001b[2Jb\"}}}}";
    EXPECT_EQ(askFor(ports["sandbox"], "POST /attribution/tessavine HTTP/1.1\r\n", body), 200);
    EXPECT_EQ(askFor(ports["sandbox"], "POST /x" + hostile + " HTTP/1.1\r\n", body), 404);
    EXPECT_EQ(receiver->stop(), 0);
    const std::string out = readFile(folder.path() / "receiver.out");
    for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b", "\x7f", "\xff"}) {
        // By default dump throws on bytes that are not UTF-8, and two of these strings are not
        // valid on their own or may sit in such text; the replace handler lets the failure message
        // be built for each of them.
        EXPECT_EQ(out.find(raw), std::string::npos) << "raw byte " << json(raw).dump(-1, ' ', true, json::error_handler_t::replace) << " in\n" << out;
    }
    EXPECT_NE(out.find("POST /x\\u001b]0;owned\\u0007\\u009b2J\\u007f\\xff: not an attribution request"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\"category\": \"\\u009b31ma\\u001b[2Jb\""), std::string::npos) << out;
}

// Five events arrive, but only the last three are kept. The page is therefore sent ids 3 to 5, and
// at the end e1 and e2 count as missing while e3 becomes #1 of what is compared.
TEST_F(ReceiverSession, TheHistoryKeepsTheLastRequestsAndTheCheckModeSaysWhatItDropped) {
    const fs::path expectation = folder.path() / "expect.jsonl";
    std::string expected;
    for (int i = 1; i <= 5; ++i) expected += "{\"event\":\"e" + std::to_string(i) + "\"}\n";
    writeFile(expectation, expected);
    auto ports = startReceiver({"--sandbox-port", "0", "--http-ui", "0", "--history", "3", "--expect", expectation.string()});
    ASSERT_TRUE(ports.count("sandbox") && ports.count("ui")) << readFile(folder.path() / "receiver.out");
    for (int i = 1; i <= 5; ++i) {
        const std::string document =
            "{\"body_data\":{\"eventData\":{\"goal\":{\"category\":\"e" + std::to_string(i) + "\"}}}}";
        ASSERT_EQ(askFor(ports["sandbox"], "POST /attribution/tessavine HTTP/1.1\r\n", document), 200);
    }
    const std::string host = "Host: 127.0.0.1:" + std::to_string(ports["ui"]) + "\r\n";
    const std::string stream = converse(ports["ui"], "GET /events HTTP/1.1\r\n" + host, "", "\"e5\"");
    EXPECT_EQ(stream.find("id: 2\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("id: 3\nevent: arrival\ndata: {"), std::string::npos) << stream;
    // The whole request of an arrival still kept, and of none other.
    const std::string kept = converse(ports["ui"], "GET /detail?seq=5 HTTP/1.1\r\n" + host, "", "\"e5\"");
    EXPECT_EQ(kept.rfind("HTTP/1.1 200 ", 0), 0u) << kept;
    EXPECT_NE(kept.find("\"target\":\"/attribution/tessavine\""), std::string::npos) << kept;
    // Four ways to name no kept request: one already dropped, one that has not arrived, one that
    // is no number, and one too large for 64 bits. Each must give 404.
    for (const char* gone : {"/detail?seq=2", "/detail?seq=6", "/detail?seq=x", "/detail?seq=99999999999999999999999"}) {
        EXPECT_EQ(askFor(ports["ui"], std::string("GET ") + gone + " HTTP/1.1\r\n" + host), 404) << gone;
    }
    // Run directly with --expect, the receiver reports a session that does not match through its
    // own exit status, 4 here.
    EXPECT_EQ(receiver->stop(), 4);
    const std::string out = readFile(folder.path() / "receiver.out");
    EXPECT_NE(out.find("receiver |   missing           *        e1  (line 1)"), std::string::npos) << out;
    EXPECT_NE(out.find("receiver |   ok           #1   sandbox  e3  (line 3)"), std::string::npos) << out;
    EXPECT_NE(out.find("receiver | the history keeps the last 3 requests: 2 earlier ones were not compared (raise --history)"),
              std::string::npos) << out;
}

TEST_F(ReceiverSession, TheHistoryKeepsNoMoreBytesThanItIsGiven) {
    const fs::path expectation = folder.path() / "expect.jsonl";
    writeFile(expectation, "{\"event\":\"e1\"}\n{\"event\":\"e2\"}\n{\"event\":\"e3\"}\n");
    // 512K is 524288 bytes. Each document carries 300000 bytes of padding, so two together exceed
    // the limit and only the newest stays. This is why e3 is #1 and two requests are reported as
    // not compared.
    auto ports = startReceiver({"--sandbox-port", "0", "--history-bytes", "512K", "--expect", expectation.string()});
    ASSERT_TRUE(ports.count("sandbox")) << readFile(folder.path() / "receiver.out");
    for (int i = 1; i <= 3; ++i) {
        const std::string document = "{\"body_data\":{\"eventData\":{\"goal\":{\"category\":\"e" + std::to_string(i) +
                                     "\",\"pad\":\"" + std::string(300000, 'x') + "\"}}}}";
        ASSERT_EQ(askFor(ports["sandbox"], "POST /attribution/tessavine HTTP/1.1\r\n", document), 200);
    }
    EXPECT_EQ(receiver->stop(), 4);
    const std::string out = readFile(folder.path() / "receiver.out");
    EXPECT_NE(out.find("receiver |   ok           #1   sandbox  e3  (line 3)"), std::string::npos) << out;
    EXPECT_NE(out.find("receiver | the history keeps 524288 bytes of requests: 2 earlier ones were not compared "
                       "(raise --history-bytes)"),
              std::string::npos)
        << out;
    // Sizes that must be refused at the start with exit status 1: two numbers that are too small,
    // two unknown suffixes and a negative number.
    for (const char* wrong : {"0", "1023", "5X", "2T", "-1K"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(tessavine_test::runToEnd(writingTo({ATTRIBUTION_RECEIVER_PATH, "--history-bytes", wrong},
                                                      folder.path() / "usage.out")),
                  1);
    }
}

TEST_F(ReceiverSession, TheSameGameStartedAgainAfterASilenceIsANewSession) {
    auto ports = startReceiver({"--proxy-port", "0", "--session-gap", "1"});
    ASSERT_TRUE(ports.count("proxy")) << readFile(folder.path() / "receiver.out");
    const fs::path record = folder.path() / "received.jsonl";
    // Each play's sessions, in the order they arrived.
    std::vector<std::vector<int>> plays;
    // The record grows from play to play, so this holds how many of its lines were already read.
    // Only lines from that index on belong to the current play.
    std::size_t recorded = 0;
    for (int play = 0; play < 2; ++play) {
        // Longer than the gap: the second play starts after a silence.
        if (play > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        // The game runs without --receiver and reaches the running one through http_proxy. A
        // no_proxy setting inherited from the environment could lead requests past it, hence the
        // two entries without a value.
        const int status = tessavine_test::runToEnd(
            writingTo({VORA_HOST_PATH, "--quiet", "--plugin", plugin.string(), (kExamples / "session.txt").string()},
                      folder.path() / "host.out",
                      {{"http_proxy", "http://127.0.0.1:" + std::to_string(ports["proxy"])},
                       {"no_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},
                       {"VORA_DEBUG_OUTPUT", "none"},
                       {"LSAN_OPTIONS", "use_tls=0"}}));
        ASSERT_EQ(status, 0) << readFile(folder.path() / "host.out");
        fs::remove(folder.path() / "TessavineSendEventBackup");
        std::istringstream lines(readFile(record));
        plays.emplace_back();
        std::size_t index = 0;
        for (std::string line; std::getline(lines, line); ++index) {
            if (index >= recorded) plays.back().push_back(json::parse(line).at("session").get<int>());
        }
        recorded = index;
        // front() and back() below are undefined on an empty vector, so a play that recorded
        // nothing has to end the test here.
        ASSERT_FALSE(plays.back().empty()) << readFile(record);
    }
    EXPECT_EQ(plays[0].front(), 1);
    EXPECT_GT(plays[1].front(), plays[0].back()) << "the same device, app and zone, started again";
    EXPECT_EQ(receiver->stop(), 0);
}

}  // namespace
