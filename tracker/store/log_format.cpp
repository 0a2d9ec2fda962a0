/*
 * Writes and reads the records of a process's log, in memory only. Each append function frames one
 * payload at the end of the caller's string; read() walks such bytes from the start, checks length
 * and checksum before looking at a payload, and keeps the additions that no later record removed.
 * The order of appends matters: the version record must come first, and a context must precede the
 * first event, or read() stops there.
 */
#include "tracker/store/log_format.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "core/json_value.h"

namespace VORA::Tracker::StoreLog {
namespace {

using Core::JsonValue;

// Eight tables, so that eight bytes are taken at a time.
struct CrcTables {
    // t[0] advances the CRC by one byte; t[k][i] is the effect of byte i with k zero bytes after
    // it.
    std::uint32_t t[8][256];
};

constexpr CrcTables makeTables() {
    CrcTables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // The reflected form of the common CRC-32, lowest bit first.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables.t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        // Builds each table from the one before and from t[0], which therefore has to be complete
        // first.
        for (int k = 1; k < 8; ++k) tables.t[k][i] = (tables.t[k - 1][i] >> 8) ^ tables.t[0][tables.t[k - 1][i] & 0xff];
    }
    return tables;
}
constexpr CrcTables kCrc = makeTables();

void putLe32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t getLe32(const char* at) {
    std::uint32_t value = 0;
    // Through unsigned char, since a signed char of 0x80 or more would be sign-extended and fill
    // the higher bytes with ones.
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

// Frames what is appended between its construction and finish().
class Frame {
public:
    // Reserves eight zero bytes for the header, which is filled in once the payload's length is
    // known.
    explicit Frame(std::string& out) : out_(out), start_(out.size()) { out_.append(kHeaderSize, '\0'); }
    void finish() {
        const std::size_t length = out_.size() - start_ - kHeaderSize;
        char* header = &out_[start_];
        putLe32(header + 4, static_cast<std::uint32_t>(length));
        // The length has to be in place first, as the checksum covers it. For "V1" the length is
        // 2, the CRC runs over 4 + 2 bytes, and the record takes 10.
        putLe32(header, crc32(header + 4, length + 4));
    }

private:
    std::string& out_;
    // An offset, not a pointer: appending may move the string's buffer.
    const std::size_t start_;
};

void appendNumber(std::string& out, std::uint64_t value) {
    // Enough for the largest 64-bit value, which has 20 digits.
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Moves `at` past the digits only on success. Signs, leading spaces and numbers beyond 64 bits are
// refused.
bool readNumber(const char*& at, const char* end, std::uint64_t& value) {
    const auto parsed = std::from_chars(at, end, value);
    if (parsed.ec != std::errc() || parsed.ptr == at) return false;
    at = parsed.ptr;
    return true;
}

}  // namespace

// Can be continued: passing the result for one block as `crc` with the next block gives the CRC of
// both together, because the inversion at the end is undone at the start.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto& t = kCrc.t;
    crc = ~crc;
    for (; size >= 8; size -= 8, bytes += 8) {
        // Put together byte by byte, so neither the alignment of the data nor the machine's byte
        // order matters. The running CRC is 32 bits wide and so mixes into the first four bytes
        // only.
        const std::uint32_t low = crc ^ (std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                                         std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24);
        // The first byte has seven more after it in this step and uses t[7]; the last uses t[0].
        crc = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^
              t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
    }
    // The up to seven bytes left over: 13 bytes take one step of eight, then five single ones.
    for (; size > 0; --size) crc = t[0][(crc ^ *bytes++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void appendVersion(std::string& out) {
    Frame frame(out);
    out += "V1";
    frame.finish();
}

void appendContext(std::string& out, const TessavineContext& context) {
    TessavineContext stored = context;
    stored.externalUserID.clear();  // every entry names its own
    Frame frame(out);
    out += 'C';
    out += contextToJson(stored).dump();
    frame.finish();
}

// For id 7 the payload is "+7 " followed by the entry.
void appendAdd(std::string& out, std::uint64_t id, const QueuedEvent& event) {
    Frame frame(out);
    out += '+';
    appendNumber(out, id);
    out += ' ';
    appendBackupEntry(out, event);
    frame.finish();
}

void appendRemove(std::string& out, std::uint64_t id) {
    Frame frame(out);
    out += '-';
    appendNumber(out, id);
    frame.finish();
}

void appendAdopted(std::string& out, const Adopted& file) {
    Frame frame(out);
    out += 'A';
    out += file.name;
    out += ' ';
    appendNumber(out, file.size);
    out += ' ';
    appendNumber(out, file.crc);
    frame.finish();
}

Content read(const std::string& bytes) {
    Content content;
    // Keyed by id, so that a removal finds its addition and the result comes out in id order.
    std::map<std::uint64_t, Content::Entry> live;
    std::size_t at = 0;
    // Records the current `at` as the stopping place, so a caller that has already moved past the
    // record must set it back first.
    const auto stop = [&](bool cutShort, std::string why) {
        content.stoppedAt = at;
        content.cutShort = cutShort;
        content.damage = std::move(why);
    };
    while (at < bytes.size()) {
        if (bytes.size() - at < kHeaderSize) {
            stop(true, "a record cut short");
            break;
        }
        const char* header = bytes.data() + at;
        const std::uint32_t length = getLe32(header + 4);
        // Tested before the remaining bytes are, so that an absurd length counts as damage and not
        // as a record cut short.
        if (length > kMaxPayload) {
            stop(false, "a record of impossible length");
            break;
        }
        // The subtraction cannot wrap, as at least a whole header is known to remain.
        if (bytes.size() - at - kHeaderSize < length) {
            stop(true, "a record cut short");
            break;
        }
        // Length 0 in a run of zero bytes gets this far but fails here, as the CRC-32 of four zero
        // bytes is not zero.
        if (crc32(header + 4, std::size_t(length) + 4) != getLe32(header)) {
            stop(false, "a record whose checksum does not match");
            break;
        }
        const char* payload = header + kHeaderSize;
        const char* end = payload + length;
        const std::size_t recordStart = at;
        // Moved on before the payload is read, so that `continue` leads to the next record; the
        // failure paths go back to recordStart.
        at += kHeaderSize + length;
        if (!content.isLog) {
            if (length != 2 || payload[0] != 'V' || payload[1] != '1') {
                at = recordStart;
                stop(false, "no log of this build");
                break;
            }
            content.isLog = true;
            continue;
        }
        // An empty payload gets a kind that matches no branch and ends as an unknown record.
        const char kind = length > 0 ? payload[0] : '\0';
        const char* cursor = payload + 1;
        std::uint64_t id = 0;
        try {
            if (kind == 'C') {
                content.contexts.push_back(contextFromJson(JsonValue::parse(std::string(cursor, end))));
            } else if (kind == '+' && readNumber(cursor, end, id) && cursor < end && *cursor == ' ') {
                Content::Entry entry;
                entry.id = id;
                // The latest context so far applies. The 0 for an empty list is only a
                // placeholder, refused further down.
                entry.context = content.contexts.empty() ? 0 : content.contexts.size() - 1;
                // Noted before the entry is parsed, so the ids of damaged and later removed events
                // count too.
                if (content.highestId < id) content.highestId = id;
                try {
                    entry.event = queuedEventFromText(std::string(cursor + 1, end));
                } catch (const DamagedEntry& damaged) {
                    if (content.summary.damaged++ == 0) content.summary.firstDamage = damaged.what();
                    continue;
                } catch (const Core::VORAJsonException& e) {
                    if (content.summary.damaged++ == 0) content.summary.firstDamage = e.what();
                    continue;
                }
                if (content.contexts.empty()) throw std::runtime_error("an event before any context");
                // Should an id appear twice, the later addition replaces the earlier.
                live[id] = std::move(entry);
            } else if (kind == '-' && readNumber(cursor, end, id) && cursor == end) {
                // Removing an id that is not there, such as that of a damaged entry, has no
                // effect.
                live.erase(id);
            } else if (kind == 'A') {
                // The name has no space in it; the size and CRC follow.
                const char* space = std::find(cursor, end, ' ');
                Adopted file;
                file.name.assign(cursor, space);
                std::uint64_t crc = 0;
                cursor = space;
                // Each ++cursor steps over one space: "Ax 120 7" gives name "x", size 120 and CRC
                // 7. The CRC is read as 64 bits so that a value too large is refused and not
                // truncated.
                if (cursor == end || !readNumber(++cursor, end, file.size) || cursor == end || *cursor != ' ' ||
                    !readNumber(++cursor, end, crc) || cursor != end || crc > 0xffffffffu) {
                    throw std::runtime_error("a damaged record of a file taken in");
                }
                file.crc = static_cast<std::uint32_t>(crc);
                content.adopted.push_back(std::move(file));
            } else {
                throw std::runtime_error("a record of no known kind");
            }
        } catch (const std::exception& e) {
            // stoppedAt then points at the start of the refused record, with everything before it
            // read.
            at = recordStart;
            stop(false, e.what());
            break;
        }
    }
    content.live.reserve(live.size());
    for (auto& [id, entry] : live) content.live.push_back(std::move(entry));
    return content;
}

}  // namespace VORA::Tracker::StoreLog
