// The previous design's journal, replayed once onto the plain file it
// continues: what a crash cut short never happened, a journal of another
// file is ignored, a damaged line ends the replay.
#include "tracker/store/legacy_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tracker/store/store_test_support.h"
#include "tracker/store/plain_file.h"

namespace {

using tessavine_test::store::kSampleContextJson;
using tessavine_test::store::Names;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::RestoreSummary;

std::string entry(const std::string& name) { return R"({"eventName":")" + name + R"(","timestamp":5})"; }

// A file of generation 7 with one held event and one ready one.
const std::string kFile = R"({"context":)" + std::string(kSampleContextJson) + R"(,"deferred":1,"events":[)" +
                          entry("held") + "," + entry("a") + R"(],"generation":7})";

struct Replayed {
    Names names;
    std::string damage;
    RestoreSummary summary;
    std::vector<bool> purchases;
};

Replayed replay(const std::string& file, const std::string& journal) {
    Replayed out;
    RestoreSummary summary;
    VORA::Tracker::PlainFileContent content = VORA::Tracker::readPlainFile(file, summary);
    const std::vector<QueuedEvent> events =
        VORA::Tracker::replayLegacyJournal(std::move(content), journal, out.summary, out.damage);
    for (const QueuedEvent& event : events) {
        out.names.push_back(event.eventName);
        out.purchases.push_back(event.revenue != nullptr);
    }
    return out;
}

// Three saves: "b" added; "c" and "d" added with "a" sent; "held" sent.
const std::string kWhole = "#7\n+BR" + entry("b") + "\n=\n+BR" + entry("c") + "\n+BR" + entry("d") + "\n-R\n=\n";

TEST(LegacyJournal, WhatACrashLeavesIsReplayedAsFarAsEachSaveIsWhole) {
    const std::size_t lastSave = kWhole.rfind("=\n", kWhole.size() - 3) + 2;
    struct Case {
        const char* name;
        std::string journal;
        Names restored;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"whole", kWhole, {"held", "b", "c", "d"}, false},
        {"lastSaveCutShort", kWhole.substr(0, kWhole.size() - 5), {"held", "a", "b"}, false},
        {"lastSaveWithoutItsEnd", kWhole.substr(0, kWhole.size() - 2), {"held", "a", "b"}, false},
        {"onlyItsNewline", kWhole.substr(0, kWhole.size() - 1), {"held", "a", "b"}, false},
        {"aJournalOfAnotherFile", "#12\n" + kWhole.substr(kWhole.find('\n') + 1), {"held", "a"}, false},
        {"damagedInTheLastSave", kWhole.substr(0, lastSave) + "+BR{oops\n" + kWhole.substr(lastSave),
         {"held", "a", "b"}, true},
        {"aSecondHeader", kWhole.substr(0, lastSave) + "#7\n" + kWhole.substr(lastSave), {"held", "a", "b"}, true},
        {"noJournal", "", {"held", "a"}, false},
        {"frontAndClear", "#7\n+FD" + entry("first") + "\n=\nC\n+BR" + entry("z") + "\n=\n", {"z"}, false},
        {"frontOfTheHeld", "#7\n+FD" + entry("first") + "\n-D\n-D\n+BD" + entry("last") + "\n=\n",
         {"last", "a"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Replayed r = replay(kFile, c.journal);
        EXPECT_EQ(r.names, c.restored);
        EXPECT_EQ(!r.damage.empty(), c.damaged) << r.damage;
    }
    // The line is named, for the report.
    const Replayed damaged = replay(kFile, "#7\n+BR" + entry("b") + "\n=\n+XR\n=\n");
    EXPECT_EQ(damaged.damage.rfind("line 4 (", 0), 0u) << damaged.damage;
}

// A purchase has a lane of its own; a damaged entry is counted and the
// journal goes on; a file of no generation has no journal to replay.
TEST(LegacyJournal, PurchasesComeBackAsPurchasesAndDamagedEntriesAreCounted) {
    const std::string purchase =
        R"({"eventName":"buy","revenue":{"currency":"EUR","itemCount":1,"pid":"p","price":1,"refId":"r",)"
        R"("title":"t"},"timestamp":5})";
    const std::string damagedPurchase = R"({"eventName":"bad","revenue":[],"timestamp":5})";
    const Replayed r =
        replay(kFile, "#7\n+BP" + purchase + "\n+BR" + damagedPurchase + "\n+BR" + entry("after") + "\n=\n");
    EXPECT_EQ(r.names, (Names{"held", "a", "after", "buy"}));
    EXPECT_EQ(r.purchases, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(r.summary.damaged, 1u);
    EXPECT_EQ(r.summary.firstDamage, "its \"revenue\" is not an object");
    EXPECT_TRUE(r.damage.empty()) << r.damage;

    const std::string plain = R"({"context":{},"events":[)" + entry("only") + "]}";
    EXPECT_EQ(replay(plain, kWhole).names, Names{"only"});
}

}  // namespace
