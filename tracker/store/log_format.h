// The log of one process's store, "TessavineSendEventBackup.<id>": a run of
// records, each framed as
//
//   crc32 (4 bytes, little-endian) | length (4 bytes, little-endian) | payload
//
// where the CRC covers the length and the payload, so a reader stops at the
// first record that is damaged or cut short and keeps everything before it.
// Payloads:
//
//   "V1"             the first record: the log's form
//   "C" context      the context (JSON, no account) of the additions after it
//   "+" id " " entry an event was queued; the entry as the plain file holds it
//   "-" id           that event is gone: delivered, refused for good, dropped
//   "A" name " " size " " crc
//                    the file of that name, size and CRC (another process's
//                    log, or the plain file) was taken in: its events are in
//                    this log from here on, even should it still be there
//
// ids are decimal and unique within one log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tracker/queued_event.h"
#include "tracker/store/backup_entry.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker::StoreLog {

constexpr std::size_t kHeaderSize = 8;
// Larger than any entry the queue keeps; a length beyond it is damage.
constexpr std::uint32_t kMaxPayload = 80u * 1024 * 1024;

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

void appendVersion(std::string& out);
void appendContext(std::string& out, const TessavineContext& context);
void appendAdd(std::string& out, std::uint64_t id, const QueuedEvent& event);
void appendRemove(std::string& out, std::uint64_t id);

// A file taken in, as an "A" record names it.
struct Adopted {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool operator<(const Adopted& other) const {
        return std::tie(name, size, crc) < std::tie(other.name, other.size, other.crc);
    }
    bool operator==(const Adopted& other) const {
        return name == other.name && size == other.size && crc == other.crc;
    }
};
void appendAdopted(std::string& out, const Adopted& file);

// A log read back: the events added and not removed, in id order.
struct Content {
    struct Entry {
        std::uint64_t id = 0;
        std::size_t context = 0;  // index into contexts
        QueuedEvent event;
    };
    std::vector<TessavineContext> contexts;
    std::vector<Entry> live;
    std::vector<Adopted> adopted;
    std::uint64_t highestId = 0;
    // Where reading stopped early: 0 when every byte was read. A record cut
    // short at the very end is what a crash mid-write leaves (`cutShort`);
    // anything else is damage (`damage` says what).
    std::uint64_t stoppedAt = 0;
    bool cutShort = false;
    std::string damage;
    bool isLog = false;  // it began with the version record
    RestoreSummary summary;  // damaged entries
};

Content read(const std::string& bytes);

}  // namespace VORA::Tracker::StoreLog
