// The receiver's live page in a real browser: headless Chromium loads it,
// the example sessions are played through vora-host, and the rendered list
// must show every event that arrived with its findings, in order; the filter
// and the detail view work on it, and the page loads nothing from elsewhere.
//
// Set TESSAVINE_LIVE_PAGE_SCREENSHOT to a file name to keep a picture of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"
#include "tests/support/child_process.h"
#include "tests/tools/headless_browser.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavine_test::ChildProcess;
using tessavine_test::writingTo;
using tessavine_test::HeadlessBrowser;
using tessavine_test::readFile;

const fs::path kExamples = TESSAVINE_EXAMPLES_DIR;

// What each row of the page shows, read from the rendered DOM.
const char kReadRows[] = R"js([...document.querySelectorAll("#rows tr")].map(tr => ({
    seq: Number(tr.querySelector(".seq").textContent),
    zone: tr.querySelector(".zone").textContent,
    event: tr.querySelector(".event").textContent,
    account: tr.querySelector(".account").textContent,
    status: Number(tr.querySelector(".status").textContent),
    findings: [...tr.querySelectorAll(".findings li")].map(li => li.textContent),
})))js";

// The same, from the receiver's record file.
json expectedRows(const fs::path& record) {
    json rows = json::array();
    std::istringstream lines(readFile(record));
    int seq = 0;
    for (std::string line; std::getline(lines, line);) {
        const json entry = json::parse(line);
        const json& document = entry.at("document");
        const std::string event = document["body_data"]["eventData"]["goal"]["category"];
        // The row names the event; each finding shows field and text.
        json findings = json::array();
        for (const json& finding : entry["findings"]) findings.push_back(finding.get<std::string>().substr(event.size() + 2));
        rows.push_back({{"seq", ++seq},
                        {"zone", entry["zone"]},
                        {"event", event},
                        {"account", document["body_data"]["user"]["externalUserID"]},
                        {"status", entry["status"]},
                        {"findings", findings}});
    }
    return rows;
}

std::map<std::string, int> readPorts(const fs::path& file) {
    std::map<std::string, int> ports;
    std::istringstream lines(readFile(file));
    std::string name;
    int port = 0;
    while (lines >> name >> port) ports[name] = port;
    return ports;
}

TEST(LivePageInBrowser, ShowsEveryEventOfASessionWithItsFindingsAsItArrives) {
    const std::string chromium = HeadlessBrowser::find();
    if (chromium.empty()) {
        GTEST_SKIP() << "no chromium on PATH and TESSAVINE_CHROMIUM not set (scripts/install-deps installs it)";
    }
    ASSERT_EQ(::access(chromium.c_str(), X_OK), 0) << "TESSAVINE_CHROMIUM=" << chromium << " is not a program";
    tessavine_test::TempDir folder;
    const fs::path plugin = folder.path() / "libtessavine_tracker.so";
    fs::copy_file(tessavine_test::builtPluginPath(tessavine_test::PluginVariant::Loopback), plugin);
    const fs::path portsFile = folder.path() / "ports";
    const fs::path record = folder.path() / "received.jsonl";

    ChildProcess receiver(writingTo({ATTRIBUTION_RECEIVER_PATH, "--proxy-port", "0", "--http-ui", "0", "--record",
                                     record.string(), "--ports-file", portsFile.string()},
                                    folder.path() / "receiver.out"));
    for (int i = 0; i < 1000 && !fs::exists(portsFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto ports = readPorts(portsFile);
    ASSERT_TRUE(ports.count("ui") && ports.count("proxy")) << readFile(folder.path() / "receiver.out");
    const std::string page = "http://127.0.0.1:" + std::to_string(ports["ui"]) + "/";

    HeadlessBrowser browser(chromium, folder.path() / "profile", folder.path() / "browser.log");
    browser.open(page, 1680, 900);
    ASSERT_TRUE(browser.waitUntil("document.getElementById('state').dataset.state === 'live'", std::chrono::seconds(20)))
        << readFile(folder.path() / "browser.log");
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#rows tr').length"), 0);

    // The page is open while the sessions are played.
    for (const char* script : {"first-session.txt", "mistakes.txt"}) {
        const int status = tessavine_test::runToEnd(
            writingTo({VORA_HOST_PATH, "--quiet", "--plugin", plugin.string(), (kExamples / script).string()},
                      folder.path() / "host.out",
                      {{"http_proxy", "http://127.0.0.1:" + std::to_string(ports["proxy"])},
                       {"no_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},
                       {"VORA_DEBUG_OUTPUT", "none"},
                       {"LSAN_OPTIONS", "use_tls=0"}}));
        ASSERT_EQ(status, 0) << readFile(folder.path() / "host.out");
    }
    const json expected = expectedRows(record);
    ASSERT_GE(expected.size(), 13u) << readFile(record);
    const std::string all = std::to_string(expected.size());
    ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#rows tr').length >= " + all, std::chrono::seconds(20)));
    EXPECT_EQ(browser.evaluate(kReadRows), expected);
    std::size_t findings = 0;
    for (const json& row : expected) findings += row["findings"].size();
    EXPECT_GE(findings, 10u) << "the mistakes session shows its findings";
    EXPECT_EQ(browser.evaluate("document.getElementById('count').textContent"), all + " events");

    // Nothing but this server: every resource the page loaded comes from it.
    const json resources = browser.evaluate("performance.getEntriesByType('resource').map(e => e.name)");
    ASSERT_FALSE(resources.empty());
    for (const json& resource : resources) {
        EXPECT_EQ(resource.get<std::string>().rfind(page, 0), 0u) << resource;
    }

    // The filter by event name.
    browser.evaluate("(() => { const f = document.getElementById('filter'); f.value = 'TUTORIAL';"
                     " f.dispatchEvent(new Event('input')); return true; })()");
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#rows tr')].filter(tr => !tr.hidden)"
                               ".map(tr => tr.dataset.event)"),
              json({"tutorial_step", "tutorial_step"}));
    EXPECT_EQ(browser.evaluate("document.getElementById('count').textContent"), "2 of " + all + " events");
    browser.evaluate("(() => { const f = document.getElementById('filter'); f.value = '';"
                     " f.dispatchEvent(new Event('input')); return true; })()");

    // The detail view shows the whole document of the row clicked.
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i]["event"] == "server_switched") chosen = i;
    }
    browser.evaluate("document.querySelector('#rows tr[data-seq=\"" + std::to_string(chosen + 1) + "\"]').click()");
    ASSERT_EQ(browser.evaluate("document.getElementById('detail').hidden"), false);
    std::istringstream lines(readFile(record));
    std::string line;
    for (std::size_t i = 0; i <= chosen; ++i) std::getline(lines, line);
    EXPECT_EQ(json::parse(browser.evaluate("document.getElementById('detail-document').textContent").get<std::string>()),
              json::parse(line)["document"]);
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#detail-findings li')].map(li => li.textContent)"),
              expected[chosen]["findings"]);

    if (const char* shot = std::getenv("TESSAVINE_LIVE_PAGE_SCREENSHOT"); shot != nullptr && *shot != '\0') {
        std::ofstream(shot, std::ios::binary) << browser.screenshot();
    }

    // A page opened after the session is sent all of it.
    browser.open(page);
    ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#rows tr').length >= " + all, std::chrono::seconds(20)));
    EXPECT_EQ(browser.evaluate(kReadRows), expected);

    EXPECT_TRUE(browser.close()) << "a browser process outlived the browser";
    EXPECT_EQ(receiver.stop(), 0);
}

}  // namespace
