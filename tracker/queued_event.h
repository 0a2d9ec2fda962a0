// One ordinary event waiting in the send queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json_value.h"
#include "tracker/tessavine_revenue_data.h"

namespace VORA::Tracker {

struct QueuedEvent {
    // Milliseconds since 1970-01-01 00:00 UTC, taken when the event was
    // queued. Never sent: it only ages events read back from the backup file.
    std::int64_t timestamp = 0;
    std::string eventName;  // empty: not an event, never sent
    // The attribute values as compact JSON text ("null" when there are none),
    // the form the backup file holds them in. Held events can number in the
    // hundred thousands: as text each costs a buffer or two, as a value tree
    // it costs a node per member and a buffer per text.
    std::string customAttributes = "null";
    std::string extraGoalAttributes = "null";
    // Set for a purchase the server did not take: it is sent again as a
    // purchase, never held behind the gate.
    std::shared_ptr<const TessavineRevenueData> revenue = nullptr;
    // The account the event is sent as, whoever is signed in by then: the
    // one signed in when it was queued. Empty: queued while nobody was
    // signed in, so it goes as the account of the moment of sending (events
    // held until a sign-in carry the account that signed in).
    std::string account = std::string();
    // backupEntrySize(): what the event costs of the queue's bound.
    std::size_t backupSize = 0;
    // Its number in the store's log; 0 before the store has numbered it.
    std::uint64_t storeId = 0;
    // Sends made of it so far in this process: after the last allowed one
    // it is dropped, so that one the server always refuses cannot hold up
    // the queue for good.
    int attempts = 0;
};

// Whose copies the queue and the backup store share: an event does not
// change once it is queued.
using EventRef = std::shared_ptr<const QueuedEvent>;

// An event with its attribute values rendered as text. Throws what
// JsonValue::dump throws for text that is not UTF-8, so such an event never
// gets into a queue.
QueuedEvent makeQueuedEvent(std::int64_t timestamp, std::string eventName,
                            const Core::JsonValue& customAttributes,
                            const Core::JsonValue& extraGoalAttributes);

// One attribute text back as a value; throws VORAJsonException for text that
// is not JSON.
Core::JsonValue attributeValue(const std::string& text);

}  // namespace VORA::Tracker
