// The texts of the backup store: the file "TessavineSendEventBackup" as
// {"context":…,"events":[…]} with one object per event, and the journal that
// records, line by line, what changed in the queue since that file was
// written. Reading and writing both live here, so they cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_object_writer.h"
#include "core/json_value.h"
#include "tracker/queued_event.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

// A backup entry that cannot be posted as it was saved; the text says why.
class DamagedEntry : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What became of the events of a backup file.
struct RestoreSummary {
    std::size_t restored = 0;
    std::size_t tooOld = 0;
    std::size_t damaged = 0;
    std::string firstDamage;  // why the first damaged entry was refused
};

// The members of a backup file's event whose values are kept as text: the
// file is parsed with these held as text (JsonValue::parse).
std::vector<std::string> backupTextMembers();

// One element of the file's "events", parsed that way, as an event; its texts
// are moved out. An element that is not an object reads as the empty event.
// Throws DamagedEntry for an entry that could not be posted as it was saved
// (a purchase whose data is damaged, an account that is not a text).
QueuedEvent queuedEventFromJson(Core::JsonValue& json);
// Every element of a file's "events" so parsed, in order; the damaged ones
// are counted in `summary` instead. Their texts are moved out.
std::vector<QueuedEvent> savedEventsOf(Core::JsonValue&& events, RestoreSummary& summary);

// The event's entry, members in name order as JsonValue::dump lists them:
// customAttributes, eventName, externalUserID (when set), extraGoalAttributes,
// revenue (a kept purchase), timestamp.
void appendBackupEntry(std::string& text, const QueuedEvent& event);
// The length of that entry with the comma that separates it from the next:
// what the event costs of the file's size limit.
std::size_t backupEntrySize(const QueuedEvent& event);

// The file's text, {"context":…,"events":[…]}, printed a piece at a time so
// that a long queue is never held whole twice: held events first, then
// purchases, then the ready lane, each lane front first. The running form,
// with a generation, adds "deferred", how many of the events were held, and
// "generation", which its journal names. The lanes must not change while the
// text is printed.
class BackupFileText {
public:
    using LaneEvents = std::deque<EventRef>;

    BackupFileText(const TessavineContext& context, const LaneEvents& deferred, const LaneEvents& purchases,
                   const LaneEvents& ready, std::optional<std::uint64_t> generation = std::nullopt);
    BackupFileText(const BackupFileText&) = delete;
    BackupFileText& operator=(const BackupFileText&) = delete;

    // Replaces `piece` with the next piece, at least `size` bytes unless it is
    // the last; false once that last one has been given (and on every call
    // after it, with `piece` left as it is). Throws what JsonValue::dump
    // throws for an event name that is not UTF-8.
    bool next(std::string& piece, std::size_t size);
    // The whole text; `reserve`: about what the events take.
    std::string whole(std::size_t reserve = 0);

private:
    const std::string context_;
    const LaneEvents* const lanes_[3];
    std::size_t lane_ = 0;
    LaneEvents::const_iterator at_;
    const std::optional<std::uint64_t> generation_;
    bool started_ = false;
    bool done_ = false;
    std::string text_;
    Core::JsonObjectWriter json_{text_};
};

class TessavineAtomicQueue;

// The queue's events as the file in its plain form, with the queue's context,
// replacing `text`; false (and `text` empty) once the context is gone.
bool backupTextOf(const TessavineAtomicQueue& queue, std::string& text);
// The same at process exit, when an ended thread may hold the queue or
// context lock: false (and `text` unchanged) when either is taken or the
// context is gone; `events` tells how many events the text holds.
bool tryBackupTextOf(const TessavineAtomicQueue& queue, std::string& text, std::size_t& events);

// The journal: a first line "#<generation>" naming the file it continues
// (the file's "generation" member; the file's "deferred" member tells how
// many of its events, from the first, were in the deferred lane; the rest
// are in the ready lane, or, purchases, in the purchase lane), then one line
// per change to the lanes, D the deferred lane, R the ready lane and P the
// purchase lane:
//   "+B" or "+F", the lane, the entry   an event joined the back / the front
//   "-" and the lane                    the event at the front left
//   "C"                                 both lanes were emptied
//   "="                                 the changes of one save end here
// Lines end with "\n". The changes of a save count only once its "=" line
// is there: a save cut short (a crash mid-write) leaves the lanes as the
// save before left them, never half changed.
void appendJournalHeader(std::string& text, std::uint64_t generation);
void appendJournalAdd(std::string& text, const QueuedEvent& event, bool atFront, char lane);
void appendJournalRemove(std::string& text, char lane);
void appendJournalClear(std::string& text);
void appendJournalCommit(std::string& text);

// One journal line (without its "\n"), read back.
struct JournalRecord {
    enum Kind { Header, Add, Remove, Clear, Commit } kind = Clear;
    bool atFront = false;
    char lane = 'R';  // D, R or P
    std::uint64_t generation = 0;  // Header
    QueuedEvent event;             // Add
};
// Throws VORAJsonException or DamagedEntry for an entry that cannot be
// read, std::runtime_error for a line of no known kind.
JournalRecord readJournalLine(const std::string& line, int maxDepth);

}  // namespace VORA::Tracker
