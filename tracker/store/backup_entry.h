// One saved event as the store writes it, in the plain file's "events" and
// in the log alike: {"customAttributes":…,"eventName":…,…,"timestamp":…}.
// Reading and writing both live here, so they cannot drift apart.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_object_writer.h"
#include "core/json_value.h"
#include "tracker/queued_event.h"

namespace VORA::Tracker {

// A saved entry that cannot be posted as it was saved; the text says why.
class DamagedEntry : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What became of the events of a saved file.
struct RestoreSummary {
    std::size_t restored = 0;
    std::size_t tooOld = 0;
    std::size_t damaged = 0;
    std::string firstDamage;  // why the first damaged entry was refused
};

// The members of an entry whose values are kept as text: an entry is parsed
// with these held as text (JsonValue::parse).
std::vector<std::string> backupTextMembers();

// The file nests event attributes one level deeper than a command does, so
// whatever a command could carry must still load.
constexpr int kSavedMaxDepth = Core::JsonValue::kMaxDepth + 8;

// One entry, parsed that way, as an event; its texts are moved out. An
// element that is not an object reads as the empty event. Throws
// DamagedEntry for an entry that could not be posted as it was saved (a
// purchase whose data is damaged, an account that is not a text).
QueuedEvent queuedEventFromJson(Core::JsonValue& json);
// The same from an entry's text.
QueuedEvent queuedEventFromText(const std::string& text);
// Every element of an "events" array so parsed, in order; the damaged ones
// are counted in `summary` instead. Their texts are moved out.
std::vector<QueuedEvent> savedEventsOf(Core::JsonValue&& events, RestoreSummary& summary);

// The event's entry, members in name order as JsonValue::dump lists them:
// customAttributes, eventName, externalUserID (when set), extraGoalAttributes,
// revenue (a kept purchase), timestamp.
void appendBackupEntry(std::string& text, const QueuedEvent& event);
void writeBackupEntry(Core::JsonObjectWriter& json, const QueuedEvent& event);
// The length of that entry with the comma that separates it from the next:
// what the event costs of the store's bound.
std::size_t backupEntrySize(const QueuedEvent& event);

}  // namespace VORA::Tracker
