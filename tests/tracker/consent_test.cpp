// The player's consent: what is sent, and what stays in the folder, in each
// state and across each way of changing it (a command, a new "InitTracker",
// a restart), with ordinary events and purchases.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bundle_path_override.h"
#include "tests/support/file_text.h"
#include "tests/support/wait_until.h"
#include "tests/tracker/tracker_session.h"
#include "tools/loopback/refusing_port.h"
#include "tracker/tessavine_send_event_handler.h"
#include "tracker/tessavine_tracker.h"

namespace {

namespace fs = std::filesystem;
using tessavine_test::Names;
using VORA::Tracker::TessavineTracker;

constexpr char kPurchase[] = "tessavine.ecommerce.order.completed";

std::string consentSetting(const std::string& consent) { return R"(,"win:Consent":")" + consent + R"(")"; }

std::string consentCommand(const std::string& consent) {
    return R"({"event":"SetConsent","body":{"consent":")" + consent + R"("}})";
}

// The folder's files, a running process's log shown as "<log>".
Names listing(const fs::path& folder) {
    Names names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("TessavineSendEventBackup.", 0) == 0 && name.size() == 25 + 16) name = "<log>";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

class Consent : public tessavine_test::TrackerSession {
protected:
    // What the server received since request `from`, sorted: a purchase on
    // the host's thread and the worker's events arrive in either order.
    Names deliveredSince(std::size_t from) const {
        const Names all = delivered();
        return sorted(Names(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()));
    }
    static void restart() { TessavineTracker::destroyInstance(); }
    bool logged(const std::string& text) const { return log.text().find(text) != std::string::npos; }
};

enum class Via { Command, Reinit, Restart };

struct Transition {
    const char* from;
    const char* to;
    Via via;
    bool heldSent;      // what was held before the change is sent at it
    const char* line;   // said at the change; empty: nothing to look for
};

// What is queued in the first state (two events and a purchase) is sent at
// once when GRANTED, held when PENDING, never queued when DENIED; what is
// queued after the change, and at the next start without the setting, is
// sent exactly when the choice is GRANTED.
const Transition kTransitions[] = {
    {"GRANTED", "GRANTED", Via::Command, false, ""},
    {"GRANTED", "PENDING", Via::Command, false, ""},
    {"GRANTED", "DENIED", Via::Command, false, "consent denied: 0 saved events erased"},
    {"PENDING", "GRANTED", Via::Command, true, ""},
    {"PENDING", "PENDING", Via::Command, false, ""},
    {"PENDING", "DENIED", Via::Command, false, "consent denied: 3 events held for consent dropped"},
    {"DENIED", "GRANTED", Via::Command, false, ""},
    {"DENIED", "PENDING", Via::Command, false, ""},
    {"DENIED", "DENIED", Via::Command, false, "consent denied: 0 saved events erased"},
    {"GRANTED", "GRANTED", Via::Reinit, false, ""},
    {"GRANTED", "PENDING", Via::Reinit, false, ""},
    {"GRANTED", "DENIED", Via::Reinit, false, "consent denied: 0 saved events erased"},
    {"PENDING", "GRANTED", Via::Reinit, true, ""},
    {"PENDING", "PENDING", Via::Reinit, false, ""},
    {"PENDING", "DENIED", Via::Reinit, false, "consent denied: 3 events held for consent dropped"},
    {"DENIED", "GRANTED", Via::Reinit, false, ""},
    {"DENIED", "PENDING", Via::Reinit, false, ""},
    {"DENIED", "DENIED", Via::Reinit, false, "consent denied: 0 saved events erased"},
    {"GRANTED", "GRANTED", Via::Restart, false, ""},
    {"GRANTED", "PENDING", Via::Restart, false, ""},
    {"GRANTED", "DENIED", Via::Restart, false, "consent denied: 0 saved events erased"},
    {"PENDING", "GRANTED", Via::Restart, false, "consent pending at unload: 3 events held for consent are gone"},
    {"PENDING", "PENDING", Via::Restart, false, "consent pending at unload: 3 events held for consent are gone"},
    {"PENDING", "DENIED", Via::Restart, false, "consent pending at unload: 3 events held for consent are gone"},
    {"DENIED", "GRANTED", Via::Restart, false, ""},
    {"DENIED", "PENDING", Via::Restart, false, ""},
    {"DENIED", "DENIED", Via::Restart, false, "consent denied: 0 saved events erased"},
};

TEST_F(Consent, EachStateAndEachChangeSendAndKeepWhatTheChoiceAllows) {
    const char* kVia[] = {"command", "re-init", "restart"};
    int index = 0;
    for (const char* onWorker : {"OFF", "ON"}) {
        for (const Transition& t : kTransitions) {
            SCOPED_TRACE(std::string(t.from) + " -> " + t.to + " by " + kVia[static_cast<int>(t.via)] +
                         ", PurchaseOnWorker " + onWorker);
            const fs::path dir = folder.path() / ("case" + std::to_string(index++));
            fs::create_directories(dir);
            VORA::Platform::FileSystem::overrideBundlePath(dir);
            log.clear();
            const std::string worker = std::string(R"(,"win:PurchaseOnWorker":")") + onWorker + "\"";
            const std::string tag = "k" + std::to_string(index) + ".";
            const std::size_t base = delivered().size();
            const bool fromGranted = std::string(t.from) == "GRANTED";
            const bool toGranted = std::string(t.to) == "GRANTED";

            command(tessavine_test::initCommand(consentSetting(t.from) + worker));
            events({tag + "a1", tag + "a2"});
            command(tessavine_test::revenueCommand("order-a"));
            Names expected;
            if (fromGranted) {
                expected = {tag + "a1", tag + "a2", kPurchase};
                waitFor(base + 3);
                // The server logs a request before its answer reaches the
                // worker: wait until each answer is seen through, so that a
                // refusal below finds nothing kept.
                EXPECT_TRUE(tessavine_test::waitUntil(
                    [&] {
                        TessavineTracker::instance().handler()->flushBackup();
                        return tessavine_test::eventNamesLoggedIn(dir).empty();
                    },
                    std::chrono::seconds(20)));
                EXPECT_EQ(listing(dir), (Names{"<log>", "TessavineConsent"}));
            } else {
                // Neither held nor refused events leave a trace on disk.
                EXPECT_EQ(listing(dir), (Names{"TessavineConsent"}));
            }

            switch (t.via) {
                case Via::Command:
                    command(consentCommand(t.to));
                    break;
                case Via::Reinit:
                    command(tessavine_test::initCommand(consentSetting(t.to) + worker));
                    break;
                case Via::Restart:
                    restart();
                    EXPECT_EQ(listing(dir), (Names{"TessavineConsent"}));
                    command(tessavine_test::initCommand(consentSetting(t.to) + worker));
                    break;
            }
            if (*t.line) {
                EXPECT_TRUE(logged(t.line)) << log.text();
            }
            if (t.heldSent) {
                for (const char* name : {"a1", "a2"}) expected.push_back(tag + name);
                expected.push_back(kPurchase);
            }
            events({tag + "b1"});
            command(tessavine_test::revenueCommand("order-b"));
            if (toGranted) {
                expected.push_back(tag + "b1");
                expected.push_back(kPurchase);
                waitFor(base + expected.size());
            }
            if (std::string(t.to) == "DENIED" || (!fromGranted && !toGranted)) {
                const Names files = listing(dir);
                EXPECT_EQ(std::count(files.begin(), files.end(), "<log>"), 0) << "nothing is written";
            }
            // The unload ends every send: what arrived is all that ever will.
            restart();
            EXPECT_EQ(deliveredSince(base), sorted(expected));
            EXPECT_EQ(listing(dir), (Names{"TessavineConsent"}));
            EXPECT_EQ(tessavine_test::readFile(dir / "TessavineConsent"), std::string(t.to) + "\n");

            // The next start without the setting takes the stored choice.
            command(tessavine_test::initCommand(worker));
            events({tag + "c1"});
            command(tessavine_test::revenueCommand("order-c"));
            if (toGranted) {
                expected.push_back(tag + "c1");
                expected.push_back(kPurchase);
            }
            restart();
            EXPECT_EQ(deliveredSince(base), sorted(expected));
            EXPECT_EQ(listing(dir), (Names{"TessavineConsent"}));
        }
    }
}

// A host that never heard of consent: no setting, no file, today's sending.
TEST_F(Consent, WithoutAnyChoiceEverythingIsSentAndNoFileIsMade) {
    command(tessavine_test::initCommand());
    events({"plain"});
    EXPECT_EQ(waitFor(1), (Names{"plain"}));
    restart();
    EXPECT_TRUE(listing(folder.path()).empty());
}

// A word that is not a choice sends nothing, and says so; so does a stored
// file that names no choice.
TEST_F(Consent, AnUnknownChoiceIsPending) {
    struct Case {
        const char* setting;  // empty: the stored file below decides
        const char* stored;
        const char* line;
    };
    const Case cases[] = {
        {" granted ", nullptr, nullptr},  // trimmed and upper-cased: sends
        {"GRANTD", nullptr, R"(consent "GRANTD" is not GRANTED, PENDING or DENIED: taken as PENDING)"},
        {"", "YES\n", "cannot be read (it names no choice): taken as PENDING"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("setting ") + c.setting);
        const fs::path dir = folder.path() / ("case" + std::to_string(index++));
        fs::create_directories(dir);
        VORA::Platform::FileSystem::overrideBundlePath(dir);
        if (c.stored) tessavine_test::writeFile(dir / "TessavineConsent", c.stored);
        log.clear();
        const std::size_t base = delivered().size();
        command(tessavine_test::initCommand(*c.setting ? consentSetting(c.setting) : std::string()));
        events({"e" + std::to_string(index)});
        if (!c.line) waitFor(base + 1);
        restart();
        EXPECT_EQ(deliveredSince(base).size(), c.line ? 0u : 1u);
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << log.text();
        }
        EXPECT_EQ(listing(dir), (Names{"TessavineConsent"}));
    }
}

// Events kept for retry, in this process's log and in files an earlier run
// left, are erased on a refusal; another device's file in the same folder
// stays; the next start sends nothing though its "InitTracker" says nothing.
TEST_F(Consent, DenialErasesWhatWasKeptForThisApplicationOnly) {
    auto down = std::make_unique<tessavine_loopback::RefusingPort>();
    tessavine_test::routeThroughProxy(down->port());
    // Another device's events, left in the plain file by its unload.
    command(tessavine_test::initCommand("", "other-device"));
    events({"theirs"});
    restart();
    ASSERT_EQ(tessavine_test::eventNamesIn(backupFile()), (Names{"theirs"}));
    // This device's, left in its log for the next start (the plain file is
    // another device's).
    command(tessavine_test::initCommand());
    events({"old1", "old2"});
    restart();
    EXPECT_EQ(listing(folder.path()), (Names{"<log>", "TessavineSendEventBackup"}));

    // Taken in at start, kept while the server cannot be reached.
    command(tessavine_test::initCommand());
    TessavineTracker::instance().handler()->waitForBackupRestore();
    events({"new1"});
    TessavineTracker::instance().handler()->flushBackup();
    EXPECT_EQ(tessavine_test::eventNamesLoggedIn(folder.path()), (Names{"old1", "old2", "new1"}));
    command(consentCommand("DENIED"));
    EXPECT_TRUE(logged("consent denied: 3 saved events erased")) << log.text();
    EXPECT_EQ(listing(folder.path()), (Names{"TessavineConsent", "TessavineSendEventBackup"}));
    EXPECT_EQ(tessavine_test::eventNamesIn(backupFile()), (Names{"theirs"}));

    tessavine_test::routeThroughProxy(server.port());
    restart();
    command(tessavine_test::initCommand());
    events({"after"});
    command(tessavine_test::revenueCommand("order-after"));
    restart();
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(logged(std::string("purchase ") + kPurchase + " not sent: consent denied")) << log.text();
    EXPECT_EQ(listing(folder.path()), (Names{"TessavineConsent", "TessavineSendEventBackup"}));
    EXPECT_EQ(tessavine_test::eventNamesIn(backupFile()), (Names{"theirs"}));
}

// Held for consent is held in memory under the queue's bound: a game that
// asks late keeps the newest, drops the oldest, and says how many.
TEST_F(Consent, WhatIsHeldForConsentStaysWithinTheQueuesBound) {
    command(tessavine_test::initCommand(consentSetting("PENDING")));
    const std::string filler(1024 * 1024, 'x');
    constexpr int kEvents = 70;  // about 70 MiB held, over the 64 MiB bound
    for (int i = 0; i < kEvents; ++i) {
        command(R"({"event":"SendEvent","body":{"eventName":"big)" + std::to_string(i) +
                R"(","customAttributes":{"filler":")" + filler + R"("}}})");
    }
    EXPECT_TRUE(logged("bytes reached: 1 oldest event dropped")) << log.text();
    command(consentCommand("GRANTED"));
    const std::string last = "big" + std::to_string(kEvents - 1);
    ASSERT_TRUE(tessavine_test::waitUntil(
        [&] {
            const Names sent = delivered();
            return std::find(sent.begin(), sent.end(), last) != sent.end();
        },
        std::chrono::seconds(60)))
        << "the newest held event is sent at the grant";
    restart();
    const Names sent = delivered();
    EXPECT_LT(sent.size(), static_cast<std::size_t>(kEvents));
    EXPECT_GT(sent.size(), static_cast<std::size_t>(kEvents) / 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "big0"), 0) << "the oldest went first";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), last), 1);
    EXPECT_EQ(listing(folder.path()), (Names{"TessavineConsent"})) << "nothing held reached the disk";
}

// A grant sends what was held through a window of several requests: each
// event once, none left behind.
TEST_F(Consent, AGrantSendsWhatWasHeldThroughASendWindow) {
    command(tessavine_test::initCommand(consentSetting("PENDING") + R"(,"win:SendWindow":"4")"));
    Names names;
    for (int i = 0; i < 40; ++i) names.push_back("w" + std::to_string(i));
    events(names);
    command(consentCommand("GRANTED"));
    EXPECT_EQ(sorted(waitFor(names.size())), sorted(names));
    restart();
    EXPECT_EQ(sorted(delivered()), sorted(names)) << "nothing sent twice";
    EXPECT_EQ(listing(folder.path()), (Names{"TessavineConsent"}));
}

// The choice is the player's alone: its file is no other user's to read.
TEST_F(Consent, TheStoredChoiceIsItsOwnersAlone) {
    command(consentCommand("PENDING"));
#ifndef _WIN32
    const auto permissions = fs::status(folder.path() / "TessavineConsent").permissions();
    EXPECT_EQ(permissions & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(tessavine_test::readFile(folder.path() / "TessavineConsent"), "PENDING\n");
}

}  // namespace
