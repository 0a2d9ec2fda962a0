// The lanes, the limit on held events and the byte bound applied as events
// are queued.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tracker/store/backup_entry.h"
#include "tracker/tessavine_atomic_queue.h"

namespace {

using VORA::Tracker::DeferScopeMode;
using VORA::Tracker::DroppedEvents;
using VORA::Tracker::EventRef;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineAtomicQueue;
using Names = std::vector<std::string>;

EventRef event(const std::string& name, std::int64_t timestamp = 1, std::string attributes = "null") {
    QueuedEvent made{timestamp, name, std::move(attributes)};
    made.backupSize = VORA::Tracker::backupEntrySize(made);
    return std::make_shared<const QueuedEvent>(std::move(made));
}

Names namesOf(const DroppedEvents& events) {
    Names names;
    for (const EventRef& e : events) names.push_back(e->eventName);
    return names;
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

TEST_F(Queue, PopOnAnEmptyQueueGivesAnEmptyEvent) {
    const QueuedEvent empty = queue.pop(true);
    EXPECT_TRUE(empty.eventName.empty());
    EXPECT_EQ(empty.timestamp, 0);
    EXPECT_EQ(empty.customAttributes, "null");
    EXPECT_EQ(empty.extraGoalAttributes, "null");
}

// The bound holds at the door: the push that crosses it hands back the
// oldest events, whichever lane held them, so memory never overshoots and
// the caller can tell the store they are gone.
TEST_F(Queue, TheByteBoundDropsTheOldestAtThePushThatCrossesIt) {
    configure(VORA::Tracker::INCLUDE);
    const std::string big = '"' + std::string(1000, 'x') + '"';
    const std::size_t each = event("r10", 60, big)->backupSize;  // every name below is as long
    queue.setByteLimit(3 * each);
    EXPECT_TRUE(queue.push(event("r10", 60, big), false, {"H05"}).empty());
    EXPECT_TRUE(queue.push(event("H05", 50, big), false, {"H05"}).empty());  // older, in the other lane
    EXPECT_TRUE(queue.push(event("r20", 70, big), false, {"H05"}).empty());
    EXPECT_EQ(queue.heldBytes(), 3 * each);

    EXPECT_EQ(namesOf(queue.push(event("r30", 80, big), false, {"H05"})), Names{"H05"});
    EXPECT_EQ(queue.heldBytes(), 3 * each);
    // One large event may push out several.
    const std::string huge = '"' + std::string(2000, 'y') + '"';
    EXPECT_EQ(namesOf(queue.push(event("r40", 90, huge), true, {})), (Names{"r10", "r20"}));
    EXPECT_LE(queue.heldBytes(), 3 * each);
    EXPECT_EQ(popAll(true), (Names{"r30", "r40"}));
    EXPECT_EQ(queue.heldBytes(), 0u);

    // A lower bound applies at once.
    push({"a", "b"}, true);
    queue.setByteLimit(event("a")->backupSize);
    EXPECT_EQ(popAll(true), Names{"b"});
}

// Saved events are older than anything queued since the start: they go in
// front, each lane keeping the saved order.
TEST_F(Queue, RestoredEventsGoInFrontInTheirOrderAndAreSortedIntoLanes) {
    configure(VORA::Tracker::INCLUDE);
    push({"new", "HELDNEW"}, false, {"HELDNEW", "HELD"});
    std::vector<EventRef> saved = {event("old1"), event("held"), event("old2")};
    EXPECT_TRUE(queue.restoreEvents(std::move(saved), false, {"HELDNEW", "HELD"}).empty());
    EXPECT_EQ(queue.deferredSize(), 2u);
    EXPECT_EQ(popAll(false), (Names{"old1", "old2", "new"}));
    EXPECT_EQ(popAll(true), (Names{"held", "HELDNEW"}));
}

}  // namespace
