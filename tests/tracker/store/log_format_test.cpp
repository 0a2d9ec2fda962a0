// The records of a process's log, byte for byte, their replay, and what a
// reader keeps of a log that is cut short or damaged.
#include "tracker/store/log_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tracker/store/store_test_support.h"
#include "tracker/queued_event.h"

namespace {

namespace StoreLog = VORA::Tracker::StoreLog;
using tessavine_test::store::Names;
using VORA::Tracker::QueuedEvent;

std::string le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

// A record framed by hand: CRC of the length and payload, length, payload.
std::string framed(const std::string& payload, std::uint32_t length) {
    const std::string lengthBytes = le32(length);
    const std::string covered = lengthBytes + payload;
    return le32(StoreLog::crc32(covered.data(), covered.size())) + lengthBytes + payload;
}
std::string framed(const std::string& payload) { return framed(payload, static_cast<std::uint32_t>(payload.size())); }

Names liveNames(const StoreLog::Content& content) {
    Names names;
    for (const auto& entry : content.live) names.push_back(std::to_string(entry.id) + ":" + entry.event.eventName);
    return names;
}

// A log of a context and three additions, the second removed: what the
// store writes in its first seconds.
struct SmallLog {
    std::string bytes;
    std::vector<std::size_t> starts;  // where each record begins
    SmallLog() {
        starts.push_back(bytes.size());
        StoreLog::appendVersion(bytes);
        starts.push_back(bytes.size());
        StoreLog::appendContext(bytes, tessavine_test::store::sampleContext());
        for (std::uint64_t id : {1, 2, 3}) {
            starts.push_back(bytes.size());
            StoreLog::appendAdd(bytes, id, QueuedEvent{1700000000000, "e" + std::to_string(id)});
        }
        starts.push_back(bytes.size());
        StoreLog::appendRemove(bytes, 2);
        starts.push_back(bytes.size());
        StoreLog::appendAdd(bytes, 4, QueuedEvent{1700000000001, "e4"});
    }
};

TEST(StoreLogFormat, RecordsKeepTheirBytes) {
    // The CRC is the common CRC-32, whose check value this is.
    EXPECT_EQ(StoreLog::crc32("123456789", 9), 0xCBF43926u);

    std::string bytes;
    StoreLog::appendVersion(bytes);
    EXPECT_EQ(bytes, framed("V1"));

    bytes.clear();
    QueuedEvent event{1700000000000, "first"};
    event.account = "u";
    event.customAttributes = R"({"a":1})";
    StoreLog::appendAdd(bytes, 18446744073709551615ull, event);
    EXPECT_EQ(bytes, framed(R"(+18446744073709551615 {"customAttributes":{"a":1},"eventName":"first",)"
                            R"("externalUserID":"u","extraGoalAttributes":null,"timestamp":1700000000000})"));

    bytes.clear();
    StoreLog::appendRemove(bytes, 42);
    EXPECT_EQ(bytes, framed("-42"));

    // The context names no account: every entry names its own.
    bytes.clear();
    StoreLog::appendContext(bytes, tessavine_test::store::sampleContext());
    EXPECT_EQ(bytes, framed(std::string("C") + tessavine_test::store::kFoldedContextJson));
}

TEST(StoreLogFormat, AdditionsAndRemovalsReplayToWhatIsLeftInIdOrder) {
    std::string bytes;
    StoreLog::appendVersion(bytes);
    StoreLog::appendContext(bytes, tessavine_test::store::sampleContext());
    StoreLog::appendAdd(bytes, 7, QueuedEvent{1, "seven"});
    StoreLog::appendAdd(bytes, 3, QueuedEvent{2, "three"});
    StoreLog::appendRemove(bytes, 99);  // never added: nothing happens
    auto other = tessavine_test::store::sampleContext();
    other.appVersion = "2.0";
    StoreLog::appendContext(bytes, other);
    StoreLog::appendAdd(bytes, 5, QueuedEvent{3, "five"});
    StoreLog::appendRemove(bytes, 7);
    StoreLog::appendAdd(bytes, 9, QueuedEvent{4, "nine"});

    const StoreLog::Content content = StoreLog::read(bytes);
    EXPECT_TRUE(content.isLog);
    EXPECT_TRUE(content.damage.empty()) << content.damage;
    EXPECT_EQ(content.stoppedAt, 0u);
    EXPECT_EQ(liveNames(content), (Names{"3:three", "5:five", "9:nine"}));
    EXPECT_EQ(content.highestId, 9u);
    ASSERT_EQ(content.contexts.size(), 2u);
    EXPECT_EQ(content.contexts[0].appVersion, "1.0");
    EXPECT_EQ(content.contexts[1].appVersion, "2.0");
    EXPECT_EQ(content.live[0].context, 0u);  // each addition belongs to the context before it
    EXPECT_EQ(content.live[1].context, 1u);
    EXPECT_EQ(content.live[0].event.timestamp, 2);
}

// A crash mid-write leaves the last record cut short, at any of its bytes:
// everything before it is kept.
TEST(StoreLogFormat, ALogCutShortAtAnyByteOfItsLastRecordKeepsAllBefore) {
    const SmallLog log;
    const std::size_t last = log.starts.back();
    for (std::size_t cut = last; cut < log.bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        const StoreLog::Content content = StoreLog::read(log.bytes.substr(0, cut));
        EXPECT_EQ(liveNames(content), (Names{"1:e1", "3:e3"}));
        EXPECT_EQ(content.cutShort, cut > last);
        EXPECT_EQ(content.damage.empty(), cut == last) << content.damage;
        if (cut > last) {
            EXPECT_EQ(content.stoppedAt, last);
        }
    }
    EXPECT_EQ(liveNames(StoreLog::read(log.bytes)), (Names{"1:e1", "3:e3", "4:e4"}));
}

TEST(StoreLogFormat, DamageStopsTheReadAtTheRecordAndSaysWhat) {
    const SmallLog log;
    const std::size_t third = log.starts[3];  // the addition of e2
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t stoppedAt;
        std::string damage;
        Names live;
        bool isLog = true;
    };
    std::string flipped = log.bytes;
    flipped[third + 12] ^= 0x01;  // a byte inside e2's entry
    std::string flippedLength = log.bytes;
    flippedLength[third + 4] ^= 0x01;  // its length: the CRC covers it too
    const std::string before = log.bytes.substr(0, third);
    const std::string after = log.bytes.substr(third);
    const std::vector<Case> cases = {
        {"flippedByte", flipped, third, "a record whose checksum does not match", {"1:e1"}},
        {"flippedLength", flippedLength, third, "", {"1:e1"}},
        {"unknownKind", before + framed("X1") + after, third, "a record of no known kind", {"1:e1"}},
        {"removalWithJunk", before + framed("-1x") + after, third, "a record of no known kind", {"1:e1"}},
        {"additionWithoutEntry", before + framed("+5") + after, third, "a record of no known kind", {"1:e1"}},
        {"hugeLength", before + framed("+5 {}", 0xFFFFFFF0u) + after, third, "a record of impossible length",
         {"1:e1"}},
        {"badContext", before + framed("C{oops") + after, third, "", {"1:e1"}},
        {"eventBeforeAnyContext", framed("V1") + framed("+1 {\"eventName\":\"x\"}"), 2 + 8,
         "an event before any context", {}},
        {"noVersionFirst", log.bytes.substr(log.starts[1]), 0, "no log of this build", {}, false},
        {"anotherVersion", framed("V2") + log.bytes.substr(log.starts[1]), 0, "no log of this build", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoreLog::Content content = StoreLog::read(c.bytes);
        EXPECT_EQ(content.stoppedAt, c.stoppedAt);
        EXPECT_FALSE(content.cutShort);
        EXPECT_FALSE(content.damage.empty());
        if (!c.damage.empty()) {
            EXPECT_EQ(content.damage, c.damage);
        }
        EXPECT_EQ(liveNames(content), c.live);
        EXPECT_EQ(content.isLog, c.isLog);
    }
}

// An entry that cannot be posted as saved is counted, and the records after
// it still count.
TEST(StoreLogFormat, ADamagedEntryIsCountedAndTheReplayGoesOn) {
    std::string bytes;
    StoreLog::appendVersion(bytes);
    StoreLog::appendContext(bytes, tessavine_test::store::sampleContext());
    bytes += framed(R"(+1 {"eventName":"buy","revenue":{},"timestamp":1})");
    bytes += framed(R"(+2 {"eventName":"x","timestamp":)");  // not JSON
    StoreLog::appendAdd(bytes, 3, QueuedEvent{1, "after"});
    const StoreLog::Content content = StoreLog::read(bytes);
    EXPECT_TRUE(content.damage.empty()) << content.damage;
    EXPECT_EQ(liveNames(content), Names{"3:after"});
    EXPECT_EQ(content.summary.damaged, 2u);
    EXPECT_EQ(content.summary.firstDamage, "its purchase has no text \"pid\"");
}

}  // namespace
