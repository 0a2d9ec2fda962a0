// Arbitrary bytes through the readers of the store's files. Input: one
// selector byte, then the bytes.
//   selector % 3 == 0: a process's log (StoreLog::read). Checked: reading
//     never throws; where it stopped is within the bytes, and a stop is
//     either a cut-short end or named damage; the bytes before the stop read
//     alone give the same events and no damage; the live events written out
//     as a log of their own read back to the same ids and entries.
//   selector % 3 == 1: the plain file (readPlainFile). Checked: it fails only
//     with the two failures the store reports (JSON, or no backup file), as
//     JSON exactly when the text is not JSON; its events are those of the
//     whole text read as one tree;
//     what it read, printed as a plain file, reads back to the same events
//     and prints to the same text.
//   selector % 3 == 2: the previous design's plain file and, after a line
//     "--journal--", its journal (replayLegacyJournal). Checked: the replay
//     never throws and yields no more events than the file and the journal's
//     additions hold.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "fuzz/fuzz_check.h"
#include "tracker/queued_event.h"
#include "tracker/store/backup_entry.h"
#include "tracker/store/legacy_journal.h"
#include "tracker/store/log_format.h"
#include "tracker/store/plain_file.h"

namespace {

using tessavine_fuzz::check;
using VORA::Tracker::EventRef;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::RestoreSummary;
namespace StoreLog = VORA::Tracker::StoreLog;

const std::string kJournalMark = "\n--journal--\n";

std::string entryOf(const QueuedEvent& event) {
    std::string text;
    VORA::Tracker::appendBackupEntry(text, event);
    return text;
}

std::string idsAndEntries(const StoreLog::Content& content) {
    std::string out;
    for (const StoreLog::Content::Entry& entry : content.live) {
        out += std::to_string(entry.id) + " " + entryOf(entry.event) + "\n";
    }
    return out;
}

void fuzzLog(const std::string& bytes) {
    StoreLog::Content content;
    try {
        content = StoreLog::read(bytes);
    } catch (const std::exception& e) {
        check(false, "reading a log never throws", e.what());
    }
    check(content.stoppedAt <= bytes.size(), "a log stops within its bytes");
    if (content.damage.empty()) {
        check(content.stoppedAt == 0 && !content.cutShort, "a log read to its end names no stop");
    } else {
        check(content.stoppedAt < bytes.size(), "a named stop is before the end", content.damage);
    }
    const std::string whole = idsAndEntries(content);
    if (!content.damage.empty()) {
        const StoreLog::Content before = StoreLog::read(bytes.substr(0, content.stoppedAt));
        check(before.damage.empty(), "the bytes before a stop read without damage", before.damage);
        check(idsAndEntries(before) == whole, "the bytes before a stop hold the same events");
    }
    if (!content.isLog) return;
    std::string rewritten;
    StoreLog::appendVersion(rewritten);
    std::size_t context = static_cast<std::size_t>(-1);
    for (const StoreLog::Content::Entry& entry : content.live) {
        if (entry.context != context) {
            context = entry.context;
            StoreLog::appendContext(rewritten, content.contexts.at(context));
        }
        StoreLog::appendAdd(rewritten, entry.id, entry.event);
    }
    const StoreLog::Content again = StoreLog::read(rewritten);
    check(again.damage.empty(), "a log written from the live events reads whole", again.damage);
    check(idsAndEntries(again) == whole, "a log written from the live events reads to the same events",
          whole + "\n--\n" + idsAndEntries(again));
}

// The events of the file read as one tree, the way every entry's text is
// meant to be read: false when the text is not JSON.
bool readAsTree(const std::string& text, std::string& entries, std::size_t& damaged) {
    VORA::Core::JsonValue tree;
    try {
        tree = VORA::Core::JsonValue::parse(text, VORA::Tracker::backupTextMembers(), VORA::Tracker::kSavedMaxDepth);
    } catch (const VORA::Core::VORAJsonException&) {
        return false;
    }
    RestoreSummary summary;
    if (tree.type() == VORA::Core::JsonType::Object && tree.contains("events")) {
        for (const QueuedEvent& event : VORA::Tracker::savedEventsOf(std::move(tree.at("events")), summary)) {
            entries += entryOf(event) + "\n";
        }
    }
    damaged = summary.damaged;
    return true;
}

void fuzzPlainFile(const std::string& text) {
    VORA::Tracker::PlainFileContent content;
    RestoreSummary summary;
    std::string treeEntries;
    std::size_t treeDamaged = 0;
    const bool json = readAsTree(text, treeEntries, treeDamaged);
    try {
        content = VORA::Tracker::readPlainFile(text, summary);
    } catch (const VORA::Core::VORAJsonException&) {
        check(!json, "a plain file is refused as JSON only when it is not JSON", text);
        return;
    } catch (const std::runtime_error&) {
        check(json, "a plain file that is not JSON is refused as such", text);
        return;
    } catch (const std::exception& e) {
        check(false, "a plain file fails only as JSON or as no backup file", e.what());
    }
    check(json, "a plain file that is not JSON is refused", text);
    // Read one entry at a time or as one tree, the events are the same.
    std::string entries;
    for (const QueuedEvent& event : content.events) entries += entryOf(event) + "\n";
    check(entries == treeEntries && summary.damaged == treeDamaged,
          "a plain file reads to the events of its whole tree", text + "\n--\n" + entries + "--\n" + treeEntries);
    std::vector<EventRef> events;
    for (QueuedEvent& event : content.events) events.push_back(std::make_shared<const QueuedEvent>(std::move(event)));
    std::string printed;
    try {
        printed = VORA::Tracker::PlainFileText(content.context, events).whole();
    } catch (const std::exception&) {
        return;  // a name that is not UTF-8 cannot be printed: the store keeps it in its log
    }
    RestoreSummary second;
    VORA::Tracker::PlainFileContent again = VORA::Tracker::readPlainFile(printed, second);
    check(second.damaged == 0, "a printed plain file has no damaged entry", second.firstDamage);
    check(again.events.size() == events.size(), "a printed plain file reads to the same events", printed);
    std::vector<EventRef> reread;
    for (QueuedEvent& event : again.events) reread.push_back(std::make_shared<const QueuedEvent>(std::move(event)));
    const std::string reprinted = VORA::Tracker::PlainFileText(again.context, reread).whole();
    check(reprinted == printed, "a plain file prints to the same text again", printed + "\n" + reprinted);
}

void fuzzLegacy(const std::string& input) {
    const std::size_t mark = input.find(kJournalMark);
    const std::string file = input.substr(0, mark);
    const std::string journal = mark == std::string::npos ? std::string() : input.substr(mark + kJournalMark.size());
    VORA::Tracker::PlainFileContent content;
    RestoreSummary summary;
    try {
        content = VORA::Tracker::readPlainFile(file, summary);
    } catch (const std::exception&) {
        return;
    }
    const std::size_t inFile = content.events.size();
    std::size_t additions = 0;
    for (std::size_t at = 0; (at = journal.find("\n+", at)) != std::string::npos; ++at) ++additions;
    std::string damage;
    std::vector<QueuedEvent> replayed;
    try {
        replayed = VORA::Tracker::replayLegacyJournal(std::move(content), journal, summary, damage);
    } catch (const std::exception& e) {
        check(false, "a journal replay never throws", e.what());
    }
    check(replayed.size() <= inFile + additions, "a replay yields no event it was not given");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: fuzzLog(bytes); break;
        case 1: fuzzPlainFile(bytes); break;
        default: fuzzLegacy(bytes); break;
    }
    return 0;
}
