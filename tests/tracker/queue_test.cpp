// The two lanes, the limit on held events, the restore of saved events and
// the backup form of the queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json_value.h"
#include "tracker/tessavine_atomic_queue.h"

namespace {

using VORA::Core::JsonValue;
using VORA::Tracker::DeferScopeMode;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineAtomicQueue;
using Names = std::vector<std::string>;

// Drives TessavineAtomicQueue directly, with no worker and no network. The caller passes the gate
// state on each push and pop, so a test opens the gate simply by passing true. Events held behind
// a closed gate leave first once it is open, ahead of the ready ones. The backup tests print both
// lanes with the shared context, and restore puts saved events back through the same lane rule
// after dropping those that are too old.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// Starts with text in the buffer to show that backupTextOf replaces it instead of appending, also
// when the result is empty.
std::string backupText(const TessavineAtomicQueue& queue) {
    std::string text = "left over";
    VORA::Tracker::backupTextOf(queue, text);
    return text;
}

// The default time stamp lies in 1970, far too old for a restore, but push does not look at the
// age.
QueuedEvent event(const std::string& name, std::int64_t timestamp = 1) {
    return QueuedEvent{timestamp, name};
}

class Queue : public ::testing::Test {
protected:
    // The limit is installed only for a positive maximum, so tests that leave it at 0 hold any
    // number of events.
    void configure(DeferScopeMode scope, int queueMax = 0) {
        queue.setScope(scope);
        queue.setQueueMax(queueMax);
        if (queueMax > 0) queue.installQueueLimit();
    }
    void push(const Names& names, bool gateOpen, const Names& eventList = {}) {
        for (const auto& name : names) queue.push(event(name), gateOpen, eventList);
    }
    // hasEvents has to be asked before each pop, since pop on an empty queue returns an empty
    // event instead of failing. With the gate closed this drains the ready lane alone.
    Names popAll(bool gateOpen) {
        Names names;
        while (queue.hasEvents(gateOpen)) names.push_back(queue.pop(gateOpen).eventName);
        return names;
    }

    // Declared before the queue, which takes it in its initialiser: members are built in the order
    // of declaration.
    std::shared_ptr<SharedContext> context = std::make_shared<SharedContext>();
    TessavineAtomicQueue queue{context};
};

TEST_F(Queue, ClosedGateHoldsDeferredEventsAndOpenGateSendsThemFirst) {
    configure(VORA::Tracker::INCLUDE);
    // The list is upper-case and the names are matched without regard to case, so "held1" and
    // "HELD2" are both held.
    push({"held1", "ready1", "HELD2", "ready2"}, false, {"HELD1", "HELD2"});
    EXPECT_EQ(queue.deferredSize(), 2u);
    EXPECT_EQ(popAll(false), (Names{"ready1", "ready2"}));
    EXPECT_FALSE(queue.hasEvents(false));
    EXPECT_TRUE(queue.hasEvents(true));

    push({"ready3"}, true);
    EXPECT_EQ(popAll(true), (Names{"held1", "HELD2", "ready3"}));
}

TEST_F(Queue, ScopeAllHoldsEverythingWhileTheGateIsClosed) {
    configure(VORA::Tracker::ALL);
    push({"a", "b"}, false);
    EXPECT_FALSE(queue.hasEvents(false));
    push({"c"}, true);  // the gate has opened: new events are ready
    EXPECT_EQ(popAll(true), (Names{"a", "b", "c"}));
}

TEST_F(Queue, LimitDropsTheOldestHeldEventOnly) {
    configure(VORA::Tracker::ALL, 2);
    // With a limit of 2, the arrival of "C" pushes out "A".
    push({"A", "B", "C"}, false);
    push({"r1", "r2", "r3"}, true);  // the ready lane has no limit
    EXPECT_EQ(queue.deferredSize(), 2u);
    EXPECT_EQ(queue.readySize(), 3u);
    EXPECT_EQ(popAll(true), (Names{"B", "C", "r1", "r2", "r3"}));
}

TEST_F(Queue, PopOnAnEmptyQueueGivesAnEmptyEventAndMarksItChanged) {
    EXPECT_FALSE(queue.dirty());
    const QueuedEvent empty = queue.pop(true);
    EXPECT_TRUE(empty.eventName.empty());
    EXPECT_EQ(empty.timestamp, 0);
    // Attributes are stored as JSON text, so having none is the word null, not an empty string.
    EXPECT_EQ(empty.customAttributes, "null");
    EXPECT_EQ(empty.extraGoalAttributes, "null");
    EXPECT_TRUE(queue.dirty());
}

TEST_F(Queue, RestoreKeepsEventsUpToSevenDaysOldAndSortsThemAgain) {
    configure(VORA::Tracker::INCLUDE);
    const std::int64_t now = VORA::Tracker::nowMilliseconds();
    JsonValue events = JsonValue::makeArray();
    auto add = [&](const std::string& name, std::int64_t timestamp) {
        JsonValue e = JsonValue::makeObject();
        e["eventName"] = name;
        e["timestamp"] = timestamp;
        events.pushBack(e);
    };
    // Seven days are 604,800,000 ms: six days pass and eight do not. Time stamps in the future are
    // kept. The two extremes catch an age calculation that overflows: the minimum must count as
    // old and the maximum as recent.
    add("sixDays", now - 6 * kDayMs);
    add("eightDays", now - 8 * kDayMs);
    add("future", now + 365 * kDayMs);
    add("minimum", std::numeric_limits<std::int64_t>::min());
    add("maximum", std::numeric_limits<std::int64_t>::max());
    add("held", now);
    events.pushBack(JsonValue("not an object"));  // the empty event, time stamp 0: too old

    // The gate is closed and the list names "HELD", so one event goes to the held lane and the
    // others to the ready lane in their saved order.
    queue.restore(std::move(events), false, {"HELD"});
    EXPECT_EQ(queue.deferredSize(), 1u);
    EXPECT_EQ(popAll(true), (Names{"held", "sixDays", "future", "maximum"}));
}

TEST_F(Queue, BackupTextListsHeldEventsFirstWithTheContext) {
    configure(VORA::Tracker::INCLUDE);
    context->update([](auto& c) { c.appId = "app"; c.zoneType = 0; });
    JsonValue attributes = JsonValue::makeObject();
    attributes["level"] = 3;
    queue.push(VORA::Tracker::makeQueuedEvent(5, "ready", attributes, JsonValue()), false, {"HELD"});
    queue.push(VORA::Tracker::makeQueuedEvent(7, "held", JsonValue(), JsonValue("goal")), false, {"HELD"});

    // The event with time stamp 7 comes before the one with 5: lanes set the order, not time.
    // Members are printed sorted by name.
    EXPECT_EQ(backupText(queue),
              R"({"context":{"analyticsId":"","appVersion":"","appid":"app","deviceUUID":"","did":"",)"
              R"("externalUserID":"","launchPlatform":"","serverId":"","voraCountry":"","zone":0},)"
              R"("events":[{"customAttributes":null,"eventName":"held","extraGoalAttributes":"goal",)"
              R"("timestamp":7},{"customAttributes":{"level":3},"eventName":"ready",)"
              R"("extraGoalAttributes":null,"timestamp":5}]})");

    // The queue does not keep the context alive. Once its last owner is gone there is nothing to
    // save with the events, and the text is empty.
    context.reset();
    EXPECT_EQ(backupText(queue), "");
}

// The text is put together from pieces; it must be exactly what printing the
// whole document as one value gives, whatever the attributes hold.
TEST_F(Queue, BackupTextIsWhatPrintingTheWholeDocumentGives) {
    struct Case {
        const char* name;
        const char* eventName;   // as the inside of a JSON string
        const char* attributes;  // the array of both attribute values
    };
    // Values whose printed form is easily changed: negative zero, both ends of the 64-bit range,
    // control characters, empty containers and an empty name.
    const std::vector<Case> cases = {
        {"doubles", "d", R"([{"a":0.1,"b":1e300,"c":-0.0,"d":4.989999771118164,"e":-1.5e-7},[2.0]])"},
        {"integers", "i", R"([[-9223372036854775808,9223372036854775807,0],-1])"},
        {"unicode", R"(naïve \u2028 \ud83d\ude00)",
         R"([{"name":"Łucja","sep":"\u2028","emoji":"\ud83d\ude00"},"Épée"])"},
        {"escapes", R"(q\"b\\n\n\t\u0001\u007f)",
         R"([{"quote":"\"","back":"\\","ctl":"\u0000\u0001\b\f\n\r\t\u001f","del":"\u007f","slash":"\/"},null])"},
        {"nesting", "n", R"([{"z":{"y":[{"x":[[]]},{}],"a":true},"m":[false,null,{"k":"v"}]},{"b":1,"a":2}])"},
        {"scalars", "s", R"(["text",true])"},
        {"emptyName", "", R"([{},[]])"},
    };
    context->update([](auto& c) { c.did = "d\"1"; c.voraCountry = "한국"; });
    const std::int64_t now = VORA::Tracker::nowMilliseconds();  // recent enough to be restored
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue pair = JsonValue::parse(c.attributes);
        // Parsed inside a one-element array so that the escapes in the name are decoded.
        const std::string name = JsonValue::parse(std::string("[\"") + c.eventName + "\"]")
                                     .elements()[0].asString();
        // Pushed ready first: the held event must still come first.
        TessavineAtomicQueue q{context};
        // Under ALL the gate flag alone picks the lane: true makes an event ready, false holds it.
        q.setScope(VORA::Tracker::ALL);
        // The pair is swapped between the two events, so each value is printed once as custom and
        // once as extra attributes.
        q.push(VORA::Tracker::makeQueuedEvent(now, "ready", pair.elements()[1], pair.elements()[0]), true, {});
        q.push(VORA::Tracker::makeQueuedEvent(now - 3, name, pair.elements()[0], pair.elements()[1]), false, {});

        JsonValue whole = JsonValue::makeObject();
        whole["context"] = VORA::Tracker::contextToJson(context->snapshot());
        JsonValue& events = whole["events"];
        events.resetTo(VORA::Core::JsonType::Array);
        auto add = [&](std::int64_t timestamp, const std::string& eventName, const JsonValue& custom,
                       const JsonValue& extra) {
            JsonValue e = JsonValue::makeObject();
            e["timestamp"] = timestamp;
            e["eventName"] = eventName;
            e["customAttributes"] = custom;
            e["extraGoalAttributes"] = extra;
            events.pushBack(std::move(e));
        };
        // Added in the order the backup uses, held event first, since an array keeps its order
        // when printed.
        add(now - 3, name, pair.elements()[0], pair.elements()[1]);
        add(now, "ready", pair.elements()[1], pair.elements()[0]);
        EXPECT_EQ(backupText(q), whole.dump());

        // Read back, the same events print the same text again.
        TessavineAtomicQueue restored{context};
        restored.setScope(VORA::Tracker::ALL);
        JsonValue parsed = JsonValue::parse(backupText(q), VORA::Tracker::backupTextMembers());
        // Restored behind a closed gate under ALL, both events land in the held lane. That keeps
        // their saved order, so the second text can equal the first.
        restored.restore(std::move(parsed.at("events")), false, {});
        EXPECT_EQ(backupText(restored), whole.dump());
    }
}

TEST_F(Queue, AnEventNameThatIsNotUtf8CannotBePrinted) {
    // The bytes ff and fe never occur in UTF-8. push accepts the name, and the failure comes only
    // when the text is printed.
    queue.push(event("\xff\xfe"), true, {});
    std::string text;
    EXPECT_THROW(VORA::Tracker::backupTextOf(queue, text), std::exception);
}

}  // namespace
