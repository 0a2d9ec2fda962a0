// The tracker facade driven through the real entry function, with its backup
// folder in a folder of the test's and its endpoints routed to a loopback
// server of the test's (the test build's endpoints go through http_proxy).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/loopback/loopback_http_server.h"

namespace tessavine_test {

using Names = std::vector<std::string>;
using tessavine_loopback::LoopbackHttpServer;
using tessavine_loopback::LoopbackRequest;

// Routes the plain-HTTP requests of libcurl through a loopback port.
void routeThroughProxy(std::uint16_t port);

// "InitTracker" for the context these tests use; `settings` is appended to
// the config members, e.g. R"(,"win:DeferScope":"ALL")".
std::string initCommand(const std::string& settings = "", const std::string& did = "abc");
std::string eventCommand(const std::string& name);
std::string revenueCommand(const std::string& refId);

// The goal's "category" of a request body.
std::string categoryOf(const LoopbackRequest& request);

// The event names a backup file holds, in order; {"<not JSON>"} when it is
// not JSON.
Names eventNamesIn(const std::filesystem::path& backup);
// The event names the running store keeps in the logs of `folder`, by log
// and then in the order they were queued (the plain file left alone).
Names eventNamesLoggedIn(const std::filesystem::path& folder);

class TrackerSession : public ::testing::Test {
protected:
    // The server answers 200 at once unless a test gives another handler.
    explicit TrackerSession(LoopbackHttpServer::Handler handler = {});
    void SetUp() override;
    void TearDown() override;

    static void command(const std::string& text);
    static void events(const Names& names);

    // The categories the server has received, in arrival order.
    Names delivered() const;
    Names waitFor(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(20)) const;
    // True once a worker has logged the document of the event `category`,
    // as it does just before it connects.
    bool waitForSendOf(const std::string& category,
                       std::chrono::milliseconds patience = std::chrono::seconds(20)) const;
    std::filesystem::path backupFile() const { return folder.path() / "TessavineSendEventBackup"; }

    TempDir folder;
    LoopbackHttpServer server;
    LogCapture log;
};

}  // namespace tessavine_test
