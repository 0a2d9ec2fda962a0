// The receiver's live page in a real browser: headless Chromium loads it,
// the example sessions are played through vora-host, and the rendered list
// must show every event that arrived, in order, with where each session
// starts and each finding once per session; the filters, the counts, the
// clear button and the detail view work on it, and the page loads nothing
// from elsewhere. A page opened on a long history shows all of it; the time
// it takes is printed, not asserted.
//
// Set TESSAVINE_LIVE_PAGE_SCREENSHOT to a file name to keep a picture of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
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
#include "tests/tools/raw_http.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessavine_test::ChildProcess;
using tessavine_test::writingTo;
using tessavine_test::HeadlessBrowser;
using tessavine_test::readFile;

const fs::path kExamples = TESSAVINE_EXAMPLES_DIR;

// What each row of the page shows, read from the rendered DOM.
const char kReadRows[] = R"js([...document.querySelectorAll("#rows .row")].map(tr => ({
    seq: Number(tr.querySelector(".seq").textContent),
    sessionStart: tr.classList.contains("session-start"),
    zone: tr.querySelector(".zone").textContent,
    app: tr.querySelector(".app").textContent,
    device: tr.querySelector(".device").textContent,
    event: tr.querySelector(".event").textContent,
    account: tr.querySelector(".account").textContent,
    goal: tr.querySelector(".goal").textContent === "" ? null : JSON.parse(tr.querySelector(".goal").textContent),
    status: Number(tr.querySelector(".status").textContent),
    findings: [...tr.querySelectorAll(".findings li")].map(li => li.textContent),
})))js";

const char kVisibleEvents[] =
    "[...document.querySelectorAll('#rows .row')].filter(tr => !tr.hidden).map(tr => tr.dataset.event)";

std::string text(const char* id) { return std::string("document.getElementById('") + id + "').textContent"; }

// The same, from the receiver's record file: the first document of each
// session marks its start, and a finding is listed where the session first
// had it.
json expectedRows(const fs::path& record) {
    json rows = json::array();
    std::istringstream lines(readFile(record));
    std::map<int, std::set<std::string>> shown;  // by session
    int seq = 0;
    for (std::string line; std::getline(lines, line);) {
        const json entry = json::parse(line);
        const json& document = entry.at("document");
        const int session = entry.at("session");
        const bool start = shown.count(session) == 0;
        std::set<std::string>& seen = shown[session];
        json goal = document["body_data"]["eventData"]["goal"];
        const std::string event = goal["category"];
        goal.erase("category");
        // The row names the event; each finding shows field and text.
        json findings = json::array();
        for (const json& finding : entry["findings"]) {
            const std::string shownAs = finding.get<std::string>().substr(event.size() + 2);
            if (seen.insert(shownAs).second) findings.push_back(shownAs);
        }
        rows.push_back({{"seq", ++seq},
                        {"sessionStart", start},
                        {"zone", entry["zone"]},
                        {"app", document["appid"]},
                        {"device", document["body_data"]["device"]["alias"]["did"]},
                        {"event", event},
                        {"account", document["body_data"]["user"]["externalUserID"]},
                        {"goal", goal.empty() ? json() : goal},
                        {"status", entry["status"]},
                        {"findings", findings}});
    }
    return rows;
}

// A document of `event` posted through the proxy port for `zone`.
int post(int proxy, const std::string& zone, const std::string& event, const std::string& goal = "") {
    const std::string document = "{\"appid\":\"com.example.other\",\"body_data\":{\"eventData\":{\"goal\":{\"category\":" +
                                 json(event).dump() + goal + "}}}}";
    return tessavine_test::askFor(proxy,
                                  "POST http://" + zone + ".example/attribution/tessavine HTTP/1.1\r\nHost: " + zone +
                                      ".example\r\n",
                                  document);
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
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#rows .row').length"), 0);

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
    ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#rows .row').length >= " + all, std::chrono::seconds(20)));
    EXPECT_EQ(browser.evaluate(kReadRows), expected);
    std::size_t findings = 0;
    std::size_t withFindings = 0;
    std::size_t starts = 0;
    for (const json& row : expected) {
        findings += row["findings"].size();
        starts += row["sessionStart"].get<bool>() ? 1 : 0;
    }
    EXPECT_GE(findings, 10u) << "the mistakes session shows its findings";
    EXPECT_GE(starts, 3u) << "each session's start is marked";
    EXPECT_EQ(browser.evaluate("document.getElementById('count').textContent"), all + " events");
    EXPECT_EQ(browser.evaluate(text("finding-count")), std::to_string(findings) + " findings");
    const std::string legend = browser.evaluate(text("legend"));
    EXPECT_NE(legend.find("wire"), std::string::npos) << legend;
    EXPECT_NE(legend.find("warning"), std::string::npos) << legend;
    // No event name and no goal is cut off.
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#rows .event')]"
                               ".filter(td => td.scrollWidth > td.clientWidth).length"),
              0);
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#rows .goal')].filter(td => td.textContent.length > 30"
                               " && td.scrollWidth <= td.clientWidth && td.scrollHeight <= td.clientHeight).length"),
              browser.evaluate("[...document.querySelectorAll('#rows .goal')]"
                               ".filter(td => td.textContent.length > 30).length"));
    ASSERT_GT(browser.evaluate("[...document.querySelectorAll('#rows .goal')]"
                               ".filter(td => td.textContent.length > 30).length").get<int>(), 0);
    // Each time with its date.
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#rows .time')].filter(td =>"
                               " !/^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}$/.test(td.textContent))"
                               ".map(td => td.textContent)"),
              json::array());
    // An empty account is called what the terminal calls it.
    const char kEmptyAccounts[] =
        "[...document.querySelectorAll('#rows .account')].filter(td => td.textContent === '')"
        ".map(td => getComputedStyle(td, '::before').content)";
    const json emptyAccounts = browser.evaluate(kEmptyAccounts);
    ASSERT_FALSE(emptyAccounts.empty()) << "the sessions send events before the sign-in";
    for (const json& shown : emptyAccounts) EXPECT_EQ(shown, "\"(empty)\"");

    // Only the events with findings.
    json eventsWithFindings = json::array();
    std::istringstream recorded(readFile(record));
    for (std::string line; std::getline(recorded, line);) {
        const json entry = json::parse(line);
        if (!entry["findings"].empty()) {
            eventsWithFindings.push_back(entry["document"]["body_data"]["eventData"]["goal"]["category"]);
            ++withFindings;
        }
    }
    browser.evaluate("(() => { const f = document.getElementById('findings-only'); f.checked = true;"
                     " f.dispatchEvent(new Event('change')); return true; })()");
    EXPECT_EQ(browser.evaluate(kVisibleEvents), eventsWithFindings);
    EXPECT_EQ(browser.evaluate(text("count")), std::to_string(withFindings) + " of " + all + " events");
    browser.evaluate("(() => { const f = document.getElementById('findings-only'); f.checked = false;"
                     " f.dispatchEvent(new Event('change')); return true; })()");

    // Nothing but this server: every resource the page loaded comes from it.
    const json resources = browser.evaluate("performance.getEntriesByType('resource').map(e => e.name)");
    ASSERT_FALSE(resources.empty());
    for (const json& resource : resources) {
        EXPECT_EQ(resource.get<std::string>().rfind(page, 0), 0u) << resource;
    }

    // The filter by event name.
    browser.evaluate("(() => { const f = document.getElementById('filter'); f.value = 'TUTORIAL';"
                     " f.dispatchEvent(new Event('input')); return true; })()");
    EXPECT_EQ(browser.evaluate(kVisibleEvents), json({"tutorial_step", "tutorial_step"}));
    EXPECT_EQ(browser.evaluate("document.getElementById('count').textContent"), "2 of " + all + " events");
    browser.evaluate("(() => { const f = document.getElementById('filter'); f.value = '';"
                     " f.dispatchEvent(new Event('input')); return true; })()");

    // The detail view shows the whole document of the row clicked.
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i]["event"] == "server_switched") chosen = i;
    }
    browser.evaluate("document.querySelector('#rows .row[data-seq=\"" + std::to_string(chosen + 1) + "\"]').click()");
    ASSERT_EQ(browser.evaluate("document.getElementById('detail').hidden"), false);
    // The page asks the receiver for the request when it shows it.
    ASSERT_TRUE(browser.waitUntil("document.getElementById('detail-document').dataset.seq === '" +
                                      std::to_string(chosen + 1) + "'",
                                  std::chrono::seconds(20)));
    std::istringstream lines(readFile(record));
    std::string line;
    for (std::size_t i = 0; i <= chosen; ++i) std::getline(lines, line);
    const json chosenEntry = json::parse(line);
    EXPECT_EQ(json::parse(browser.evaluate("document.getElementById('detail-document').textContent").get<std::string>()),
              chosenEntry["document"]);
    // There every finding of the event is listed, also those shown before in its session.
    json allFindings = json::array();
    for (const json& finding : chosenEntry["findings"]) {
        allFindings.push_back(finding.get<std::string>().substr(expected[chosen]["event"].get<std::string>().size() + 2));
    }
    EXPECT_GT(allFindings.size(), expected[chosen]["findings"].size()) << "the example repeats a finding there";
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#detail-findings li')].map(li => li.textContent)"),
              allFindings);
    EXPECT_EQ(browser.evaluate("document.querySelector('#rows .row[data-seq=\"" + std::to_string(chosen + 1) +
                               "\"] .repeated').textContent"),
              "+" + std::to_string(allFindings.size() - expected[chosen]["findings"].size()) +
                  " shown before in this session");

    if (const char* shot = std::getenv("TESSAVINE_LIVE_PAGE_SCREENSHOT"); shot != nullptr && *shot != '\0') {
        std::ofstream(shot, std::ios::binary) << browser.screenshot();
    }

    // A page opened after the session is sent all of it.
    browser.open(page);
    ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#rows .row').length >= " + all, std::chrono::seconds(20)));
    EXPECT_EQ(browser.evaluate(kReadRows), expected);

    // Clear empties the page; what comes after it is shown.
    browser.evaluate("document.getElementById('clear').click()");
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#rows .row').length"), 0);
    EXPECT_EQ(browser.evaluate(text("count")), "no events yet");
    EXPECT_EQ(browser.evaluate(text("finding-count")), "no findings");
    const int proxy = ports["proxy"];
    ASSERT_EQ(post(proxy, "live", "after_clear", ",\"level\":3"), 200);
    ASSERT_EQ(post(proxy, "test", "in_test"), 200);
    ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#rows .row').length === 2", std::chrono::seconds(20)));
    EXPECT_EQ(browser.evaluate("document.querySelector('#rows .row .goal').textContent"), "{\"level\":3}");
    // These documents have no account at all.
    EXPECT_EQ(browser.evaluate("getComputedStyle(document.querySelector('#rows .row .account'), '::before').content"),
              "\"(none)\"");
    // What was cleared stays cleared when the page is loaded again.
    browser.open(page);
    ASSERT_TRUE(browser.waitUntil("document.getElementById('state').dataset.state === 'live'", std::chrono::seconds(20)));
    ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#rows .row').length >= 2", std::chrono::seconds(20)));
    EXPECT_EQ(browser.evaluate(kVisibleEvents), json({"after_clear", "in_test"}));
    // The zone filter offers the zones seen.
    browser.evaluate("(() => { const f = document.getElementById('zone-filter'); f.value = 'test';"
                     " f.dispatchEvent(new Event('change')); return true; })()");
    EXPECT_EQ(browser.evaluate(kVisibleEvents), json({"in_test"}));
    EXPECT_EQ(browser.evaluate(text("count")), "1 of 2 events");
    browser.evaluate("(() => { const f = document.getElementById('zone-filter'); f.value = '';"
                     " f.dispatchEvent(new Event('change')); return true; })()");

    // A goal nested 5,000 deep is refused unread; its row and detail view
    // show the body as text, inside the page.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    ASSERT_EQ(post(proxy, "sandbox", "deep", ",\"x\":" + deep), 400);
    ASSERT_TRUE(browser.waitUntil("document.querySelectorAll('#rows .row').length === 3", std::chrono::seconds(20)));
    browser.evaluate("[...document.querySelectorAll('#rows .row')].pop().click()");
    ASSERT_TRUE(browser.waitUntil("document.getElementById('detail-document').dataset.seq === "
                                  "[...document.querySelectorAll('#rows .row')].pop().dataset.seq",
                                  std::chrono::seconds(20)));
    EXPECT_NE(browser.evaluate(text("detail-title")).get<std::string>().find("  (nested too deep)"), std::string::npos);
    EXPECT_NE(browser.evaluate(text("detail-document")).get<std::string>().find(deep), std::string::npos);
    EXPECT_EQ(browser.evaluate("(() => { const d = document.getElementById('detail');"
                               " return d.scrollWidth <= d.clientWidth && d.getBoundingClientRect().right <= innerWidth; })()"),
              true);

    // A page opened on a long history shows all of it; how long that takes is reported.
    constexpr int kLong = 10000;
    for (int i = 0; i < kLong; ++i) ASSERT_EQ(post(proxy, "sandbox", "bulk_" + std::to_string(i), ",\"i\":1"), 200);
    browser.open(page);
    // Milliseconds from the start of the page's navigation to its count showing them all.
    const std::string all10000 = std::to_string(kLong) + " events";
    const json took = browser.evaluate(
        "new Promise(resolve => { const count = document.getElementById('count');"
        " const done = () => count.textContent === '" + all10000 + "';"
        " if (done()) return resolve(performance.now());"
        " new MutationObserver((_, observer) => { if (done()) { observer.disconnect(); resolve(performance.now()); } })"
        ".observe(count, {childList: true, characterData: true, subtree: true}); })");
    ASSERT_TRUE(took.is_number()) << took;
    // Until it is drawn too.
    const json drawn = browser.evaluate("new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame("
                                        "() => resolve(performance.now()))))");
    std::cout << "the page opened on " << kLong << " arrivals: all counted after " << took.get<double>()
              << " ms, drawn after " << drawn.get<double>() << " ms\n";
    RecordProperty("page_open_on_10000_ms", static_cast<int>(drawn.get<double>()));
    EXPECT_EQ(browser.evaluate("document.querySelector('#rows .row').dataset.event"), "bulk_0")
        << "the history keeps the last 10000";

    EXPECT_TRUE(browser.close()) << "a browser process outlived the browser";
    EXPECT_EQ(receiver.stop(), 0);
}

}  // namespace
