/*
 * Rebuilds the queued events of a plain file by replaying its journal on three lanes. The file's
 * events are first dealt out to the lanes; then each complete journal line becomes a Record, waits
 * in a pending list, and reaches the lanes only when the commit line of its save is read. A
 * failure in a line ends the replay but keeps the saves already applied. At the end the lanes are
 * joined into one list.
 */
#include "tracker/store/legacy_journal.h"

#include <charconv>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace VORA::Tracker {
namespace {

using Core::JsonValue;

// Deques, because events enter at either end and leave at the front.
struct Lanes {
    std::deque<QueuedEvent> deferred;
    std::deque<QueuedEvent> ready;
    std::deque<QueuedEvent> purchases;

    // Any letter but D and P means the ready lane; readLine() has refused unknown letters before
    // this.
    std::deque<QueuedEvent>& named(char lane) { return lane == 'D' ? deferred : lane == 'P' ? purchases : ready; }
};

// The kind decides which other fields mean anything. The default lane 'R' lets apply() look up a
// lane even for records that name none.
struct Record {
    enum Kind { Header, Add, Remove, Clear, Commit } kind = Clear;
    bool atFront = false;
    char lane = 'R';
    std::uint64_t generation = 0;
    QueuedEvent event;
};

// Recognises a line by its first characters and its length, and throws on anything else, so a
// garbled line is never taken for a change.
Record readLine(const std::string& line) {
    Record record;
    const auto lane = [&line](std::size_t at) {
        if (line.size() <= at || (line[at] != 'D' && line[at] != 'R' && line[at] != 'P')) {
            throw std::runtime_error("a journal line names no lane");
        }
        return line[at];
    };
    if (line.size() > 1 && line[0] == '#') {
        record.kind = Record::Header;
        const char* end = line.data() + line.size();
        const auto parsed = std::from_chars(line.data() + 1, end, record.generation);
        // The number must fill the rest of the line: "#12" is generation 12, "#12x" is damaged, as
        // is a number too large for 64 bits.
        if (parsed.ec != std::errc() || parsed.ptr != end) throw std::runtime_error("a journal header is damaged");
    } else if (line.size() > 3 && line[0] == '+' && (line[1] == 'B' || line[1] == 'F')) {
        record.kind = Record::Add;
        record.atFront = line[1] == 'F';
        record.lane = lane(2);
        // In "+FP..." the entry starts at index 3 and goes to the front of the purchases. A
        // DamagedEntry thrown here costs only this event, while the other errors end the replay.
        record.event = queuedEventFromText(line.substr(3));
    } else if (line.size() == 2 && line[0] == '-') {
        record.kind = Record::Remove;
        record.lane = lane(1);
    } else if (line == "=") {
        record.kind = Record::Commit;
    } else if (line == "C") {
        record.kind = Record::Clear;
    } else {
        throw std::runtime_error("a journal line is of no known kind");
    }
    return record;
}

// Moves the event out of the record, so a record can be applied only once.
void apply(Lanes& lanes, Record& r) {
    auto& lane = lanes.named(r.lane);
    switch (r.kind) {
        case Record::Add:
            if (r.atFront) {
                lane.push_front(std::move(r.event));
            } else {
                lane.push_back(std::move(r.event));
            }
            break;
        case Record::Remove:
            // A removal names no event: it takes the front one, which is why changes must be
            // applied in journal order. On an empty lane it does nothing.
            if (!lane.empty()) lane.pop_front();
            break;
        case Record::Clear:
            lanes.deferred.clear();
            lanes.ready.clear();
            lanes.purchases.clear();
            break;
        case Record::Header:
        case Record::Commit:
            break;
    }
}

}  // namespace

std::vector<QueuedEvent> replayLegacyJournal(PlainFileContent&& file, const std::string& journal,
                                             RestoreSummary& summary, std::string& damage) {
    Lanes lanes;
    for (std::size_t i = 0; i < file.events.size(); ++i) {
        // With deferred = 2 and five events, indexes 0 and 1 are held; the other three go to
        // purchases or ready by their revenue.
        auto& lane = i < file.deferred ? lanes.deferred : file.events[i].revenue ? lanes.purchases : lanes.ready;
        lane.push_back(std::move(file.events[i]));
    }
    // A file without a generation cannot be matched to a journal, so its events stand as they are.
    if (file.generation) {
        // The changes of one save, applied once its closing line has been read.
        std::vector<Record> pending;
        std::size_t at = 0;
        std::size_t line = 0;
        while (at < journal.size()) {
            const std::size_t end = journal.find('\n', at);
            if (end == std::string::npos) break;  // cut short by a crash
            const std::string text = journal.substr(at, end - at);
            at = end + 1;
            // Counted from 1, for the header check and the damage text.
            ++line;
            try {
                Record r = readLine(text);
                if (line == 1) {
                    // A journal of another file: that file has been rewritten since.
                    if (r.kind != Record::Header || r.generation != *file.generation) break;
                    continue;
                }
                if (r.kind == Record::Header) throw std::runtime_error("a second journal header");
                if (r.kind != Record::Commit) {
                    pending.push_back(std::move(r));
                    continue;
                }
                // The commit line makes the whole save take effect at once, in the order written.
                for (Record& change : pending) apply(lanes, change);
                pending.clear();
            } catch (const DamagedEntry& entry) {
                // The event is lost, the journal goes on.
                if (summary.damaged++ == 0) summary.firstDamage = entry.what();
            } catch (const std::exception& e) {
                damage = "line " + std::to_string(line) + " (" + e.what() + ")";
                break;
            }
        }
    }
    // Changes still pending here had no commit line and are dropped with the list.
    std::vector<QueuedEvent> ordered;
    ordered.reserve(lanes.deferred.size() + lanes.ready.size() + lanes.purchases.size());
    for (auto* lane : {&lanes.deferred, &lanes.ready, &lanes.purchases}) {
        for (QueuedEvent& event : *lane) ordered.push_back(std::move(event));
    }
    return ordered;
}

}  // namespace VORA::Tracker
