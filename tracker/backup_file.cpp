#include "tracker/backup_file.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/never_destroyed.h"
#include "core/json_value.h"
#include "platform/durable_file.h"
#include "platform/file_lock.h"
#include "tracker/backup_format.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"
#include "vora/core/logger.h"
#include "vora/platform/file_system.h"

namespace VORA::Tracker {
namespace {

namespace fs = std::filesystem;
using Core::JsonType;
using Core::JsonValue;
using Core::Logger::Log;
using Platform::DurableFile::ReadResult;

// The file nests event attributes one level deeper than a command does, so
// whatever a command could carry must still load.
constexpr int kFileMaxDepth = JsonValue::kMaxDepth + 8;
// A journal is rewritten into the file before it outgrows the file, which
// stays within kMaxReadSize; one second of changes more is allowed for.
constexpr std::uintmax_t kMaxJournalReadSize = 2 * BackupFile::kMaxReadSize;
// The pieces a rewrite hands to the disk at a time: the whole text is never
// held at once.
constexpr std::size_t kWritePiece = 1u << 20;

// Whether path names a regular file; a missing file is false, any other
// failure of the query throws.
bool isRegularFile(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// Ignores failures that leave nothing worse than before.
bool isRegularFileNoThrow(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

fs::path withSuffix(const fs::path& file, const char* suffix) {
    fs::path companion = file;
    companion += suffix;
    return companion;
}

// The companion that holds the previous content while an older build's
// write is under way.
fs::path tempPathOf(const fs::path& file) { return withSuffix(file, ".temp"); }
// The new content before it is renamed over the file: a leftover is a save
// cut short, whose file still holds the previous complete content.
fs::path stagingPathOf(const fs::path& file) { return withSuffix(file, ".new"); }
fs::path journalPathOf(const fs::path& file) { return withSuffix(file, ".journal"); }

// Lines about what the store did with saved events are shown whether or not
// core logging is on: they tell of events that will never be sent.
void report(const std::string& line) { Log(line, true); }

std::string shown(const fs::path& path) { return path.u8string(); }

std::string count(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::uint64_t newGeneration() {
    static std::atomic<std::uint64_t> next{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    // Kept within what a JSON integer of the file reads back as.
    return next.fetch_add(1) & 0x7fffffffffffffffULL;
}

// Whether the file at a path holds only what the handlers of this process
// already have in memory (they read it, wrote it or removed it): a handler
// that follows another then need not, and must not, read it again. Trivially
// destructible, as the backup lock is, so the unload order does not matter;
// the path is kept as its hash.
struct {
    bool claimed = false;
    std::size_t pathHash = 0;
} fileState GUARDED_BY(BackupFile::processLock);

void markClaimed(const fs::path& path, bool claimed) REQUIRES(BackupFile::processLock) {
    fileState.claimed = claimed;
    fileState.pathHash = fs::hash_value(path);
}

bool isClaimed(const fs::path& path) REQUIRES(BackupFile::processLock) {
    return fileState.claimed && fileState.pathHash == fs::hash_value(path);
}

class FileTooLarge : public std::runtime_error {
public:
    FileTooLarge()
        : std::runtime_error("the file is larger than " + std::to_string(BackupFile::kMaxReadSize) +
                             " bytes and is not read") {}
};

// Processes sharing one folder take bytes of "TessavineSendEventBackup.lock":
// the section byte while they read or change what is not theirs alone, the
// owner byte for as long as they keep their events in the file itself, or a
// guest byte for as long as they keep them in a file of their own beside it.
// A byte that can be taken belongs to nobody alive: its files are adopted.
constexpr std::uint64_t kSectionByte = 0;
constexpr std::uint64_t kOwnerByte = 1;
constexpr std::uint64_t kFirstGuestByte = 2;
constexpr int kGuestSlots = 16;

// What a process ending before it knew its part in the folder leaves: its
// queue, whole, under a name of its own, for whoever owns the file next.
constexpr char kExitFileInfix[] = ".exit-";

bool isExitFile(const fs::path& path) {
    const std::string name = path.filename().u8string();
    const std::string prefix = std::string(BackupFile::kFileName) + kExitFileInfix;
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find('.', prefix.size()) == std::string::npos;
}

fs::path guestPathOf(const fs::path& folder, int slot) {
    return folder / (std::string(BackupFile::kFileName) + ".guest" + std::to_string(slot));
}

}  // namespace

// The part this process plays in a folder, shared by its handlers, which
// use it under the backup lock.
struct BackupFile::FolderRole {
    enum Kind {
        Alone,  // no lock file could be had: the file, as a lone process uses it
        Owner,
        Guest,
        Shut,  // every guest byte is taken: nothing is saved
    };
    fs::path folder;  // set before the role is shared, read only
    Platform::LockFile lock GUARDED_BY(processLock);
    Kind kind GUARDED_BY(processLock) = Alone;
    int slot GUARDED_BY(processLock) = -1;

    fs::path file() const REQUIRES(processLock) {
        return kind == Guest ? guestPathOf(folder, slot) : folder / kFileName;
    }
    // Holds the section byte while it lives (nothing when there is no lock).
    class Section {
    public:
        explicit Section(FolderRole& role) REQUIRES(processLock) : role_(role.lock.isOpen() ? &role : nullptr) {
            if (role_ && !role_->lock.lock(kSectionByte)) role_ = nullptr;
        }
        ~Section() REQUIRES(processLock) {
            if (role_) role_->lock.unlock(kSectionByte);
        }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        FolderRole* role_;
    };
};

namespace {

// The roles of this process, one per folder, while any handler uses it.
Platform::NeverDestroyed<std::map<std::string, std::weak_ptr<BackupFile::FolderRole>>> roles
    GUARDED_BY(BackupFile::processLock);

// The process's part in the folder. Without `mayWait` nothing is waited for:
// when another process is in the section, nothing is settled (nullptr).
std::shared_ptr<BackupFile::FolderRole> roleFor(const fs::path& folder, bool mayWait)
    REQUIRES(BackupFile::processLock) {
    using FolderRole = BackupFile::FolderRole;
    const std::string key = folder.u8string();
    if (auto existing = roles.get()[key].lock()) return existing;
    auto role = std::make_shared<FolderRole>();
    role->folder = folder;
    const fs::path lockFile = withSuffix(folder / BackupFile::kFileName, ".lock");
    if (mayWait) {
        role->lock = Platform::LockFile::openLocked(lockFile, kSectionByte);
    } else {
        role->lock = Platform::LockFile::open(lockFile);
        if (!role->lock.isOpen() || !role->lock.tryLock(kSectionByte) || !role->lock.stillNamed()) return nullptr;
    }
    if (!role->lock.isOpen()) {
        report("[Analytics][Tessavine] backup: " + role->lock.error() +
               "; other processes in this folder are not kept apart");
    } else {
        if (role->lock.tryLock(kOwnerByte)) {
            role->kind = FolderRole::Owner;
        } else {
            for (int slot = 0; slot < kGuestSlots && role->kind == FolderRole::Alone; ++slot) {
                if (role->lock.tryLock(kFirstGuestByte + static_cast<std::uint64_t>(slot))) {
                    role->kind = FolderRole::Guest;
                    role->slot = slot;
                }
            }
            if (role->kind == FolderRole::Alone) {
                role->kind = FolderRole::Shut;
                report("[Analytics][Tessavine] backup: " + std::to_string(kGuestSlots + 1) +
                       " processes already share this folder; this one saves nothing");
            }
        }
        role->lock.unlock(kSectionByte);
    }
    roles.get()[key] = role;
    return role;
}

// The lanes of a file and its journal, replayed.
struct SavedLanes {
    std::deque<QueuedEvent> deferred;
    std::deque<QueuedEvent> ready;
    std::deque<QueuedEvent> purchases;

    std::deque<QueuedEvent>& named(char lane) { return lane == 'D' ? deferred : lane == 'P' ? purchases : ready; }
};

char letterOf(Lane lane) { return lane == Lane::Deferred ? 'D' : lane == Lane::Purchase ? 'P' : 'R'; }

}  // namespace

Base::Mutex BackupFile::processLock;

BackupFile::BackupFile(fs::path folder) : folder_(std::move(folder)) {}

fs::path BackupFile::path() const {
    Base::MutexLock lock(processLock);
    return path_;
}

BackupFile::~BackupFile() {
    Base::MutexLock lock(processLock);
    if (!role_) return;
    const std::string key = role_->folder.u8string();
    role_.reset();
    auto& all = roles.get();
    const auto found = all.find(key);
    if (found != all.end() && found->second.expired()) all.erase(found);
}

void BackupFile::settleRole() {
    try {
        if (!processLock.tryLock()) return;
        Base::MutexLock lock(processLock, Base::kAdoptLock);
        if (role_) return;
        const fs::path folder = folder_ ? *folder_ : Platform::FileSystem::bundlePath();
        std::error_code ignored;
        if (!folder.empty() && !fs::is_directory(folder, ignored)) return;
        role_ = roleFor(folder, false);
        if (role_ && role_->kind != FolderRole::Shut) path_ = role_->file();
    } catch (...) {
        // The worker settles it when it loads.
    }
}

void BackupFile::load(std::weak_ptr<TessavineAtomicQueue> queueRef, bool gateOpen,
                      const std::vector<std::string>& eventList, bool followsAnotherHandler) {
    Base::MutexLock lock(processLock);
    const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
    if (!queue) return;
    loadLocked(queue, gateOpen, eventList, followsAnotherHandler);
}

void BackupFile::loadLocked(const std::shared_ptr<TessavineAtomicQueue>& queue, bool gateOpen,
                            const std::vector<std::string>& eventList, bool followsAnotherHandler) {
    // Whatever happens below, saves from now on see every change.
    struct Recording {
        TessavineAtomicQueue& queue;
        bool& loaded;
        ~Recording() {
            queue.startRecording();
            loaded = true;
        }
    } recording{*queue, loaded_};

    const fs::path folder = folder_ ? *folder_ : Platform::FileSystem::bundlePath();
    eventList_ = eventList;
    // An empty folder is the current directory, which exists.
    bool created = false;
    if (!folder.empty() && !fs::exists(folder)) {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        created = true;
    }
    if (!role_) role_ = roleFor(folder, true);
    if (role_->kind == FolderRole::Shut) return;  // path_ stays empty: nothing is saved
    path_ = role_->file();
    FolderRole::Section section(*role_);
    if (followsAnotherHandler && isClaimed(path_)) return;
    // Unless the content turns out to be restored below, a later handler
    // must read it again.
    markClaimed(path_, false);
    if (created) {
        markClaimed(path_, true);  // nothing to read
        return;
    }

    // A ".temp" copy means an older build's write was cut short: it holds
    // the last good content.
    const fs::path temp = tempPathOf(path_);
    if (isRegularFile(temp)) {
        std::error_code ignored;
        if (isRegularFile(path_)) fs::remove(path_, ignored);
        if (!fs::exists(fs::symlink_status(path_, ignored))) fs::rename(temp, path_, ignored);
    }
    restoreFileAt(path_, *queue, gateOpen, eventList, true);
    if (role_->kind != FolderRole::Owner) return;
    // What processes that have gone left in files of their own comes back
    // here, once, and their files go once the events are in this one's.
    if (adoptOrphans(*queue, gateOpen, eventList, true)) {
        queue->startRecording();
        saveLocked(*queue, Form::Running);
    }
}

bool BackupFile::restoreFileAt(const fs::path& file, TessavineAtomicQueue& queue, bool gateOpen,
                               const std::vector<std::string>& eventList, bool own) {
    {
        std::error_code ignored;
        if (isRegularFileNoThrow(stagingPathOf(file))) fs::remove(stagingPathOf(file), ignored);
    }
    std::string text;
    std::string reason;
    switch (Platform::DurableFile::readRegularFile(file, kMaxReadSize, text, reason)) {
        case ReadResult::Missing:
            if (own) markClaimed(path_, true);  // no file: nothing to miss
            return true;
        case ReadResult::NotRegular:
            report("Failed to parse backup file : " + shown(file) +
                   " is not a regular file: it is not read, and the next save replaces it");
            if (own) markClaimed(path_, true);
            return true;
        case ReadResult::Failed:
            // Perhaps another user's events: never replaced unread.
            report("Failed to parse backup file : the file cannot be read");
            report("[Analytics][Tessavine] backup file " + reason + "; it is left alone");
            if (own) leftAlone_ = true;
            return false;
        case ReadResult::TooLarge:
            report(std::string("Failed to parse backup file : ") + FileTooLarge().what());
            return false;
        case ReadResult::Read:
            break;
    }

    try {
        restoreFrom(text, file, queue, gateOpen, eventList, own);
        return true;
    } catch (const Core::VORAJsonException& e) {
        report(std::string("Json parse error in backup file : ") + e.what());
    } catch (const std::exception& e) {
        report(std::string("Failed to parse backup file : ") + e.what());
    } catch (...) {
        report("Failed to parse backup file");
    }
    return false;
}

bool BackupFile::adoptOrphans(TessavineAtomicQueue& queue, bool gateOpen, const std::vector<std::string>& eventList,
                              bool exitFilesToo) {
    bool adopted = false;
    if (exitFilesToo) {
        std::error_code failed;
        for (fs::directory_iterator entry(role_->folder, failed), end; !failed && entry != end;
             entry.increment(failed)) {
            const fs::path file = entry->path();
            if (!isExitFile(file) || !isRegularFileNoThrow(file)) continue;
            if (!restoreFileAt(file, queue, gateOpen, eventList, false)) continue;
            adoptedExitFiles_.push_back(file);
            adopted = true;
        }
    }
    for (int slot = 0; slot < kGuestSlots; ++slot) {
        const fs::path guest = guestPathOf(role_->folder, slot);
        std::error_code ignored;
        if (!fs::exists(fs::symlink_status(guest, ignored)) &&
            !fs::exists(fs::symlink_status(journalPathOf(guest), ignored))) {
            continue;
        }
        const std::uint64_t byte = kFirstGuestByte + static_cast<std::uint64_t>(slot);
        if (!role_->lock.tryLock(byte)) continue;  // its process is still there
        // A file that cannot be read stays for a later try; the byte is
        // given back with it.
        if (!restoreFileAt(guest, queue, gateOpen, eventList, false)) {
            role_->lock.unlock(byte);
            continue;
        }
        adoptedSlots_.push_back(slot);
        adopted = true;
    }
    return adopted;
}

void BackupFile::finishAdoption() {
    // The adopted events are in this process's file now: the files they came
    // from go, and so do their bytes.
    for (const int slot : adoptedSlots_) {
        const fs::path guest = guestPathOf(role_->folder, slot);
        for (const fs::path& companion : {guest, journalPathOf(guest), stagingPathOf(guest), tempPathOf(guest)}) {
            std::error_code ignored;
            fs::remove(companion, ignored);
        }
        role_->lock.unlock(kFirstGuestByte + static_cast<std::uint64_t>(slot));
    }
    for (const fs::path& file : adoptedExitFiles_) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    if (!adoptedSlots_.empty() || !adoptedExitFiles_.empty()) Platform::DurableFile::syncFolder(role_->folder);
    adoptedSlots_.clear();
    adoptedExitFiles_.clear();
}

void BackupFile::removeLockFileIfAlone() {
    // Under the section byte. A guest byte held means another process still
    // keeps events here; one adopted but not yet let go means this one does.
    if (!adoptedSlots_.empty()) return;
    for (int slot = 0; slot < kGuestSlots; ++slot) {
        const std::uint64_t byte = kFirstGuestByte + static_cast<std::uint64_t>(slot);
        if (!role_->lock.tryLock(byte)) return;
        role_->lock.unlock(byte);
    }
    role_->lock.removeWhileLocked();
}

bool BackupFile::promoteIfOwnerLeft(TessavineAtomicQueue& queue) {
    if (!role_ || role_->kind != FolderRole::Guest || !role_->lock.tryLock(kOwnerByte)) return false;
    FolderRole::Section section(*role_);
    // This process's own file is adopted like an orphan's: it goes once the
    // events are in the file itself.
    adoptedSlots_.push_back(role_->slot);
    role_->kind = FolderRole::Owner;
    role_->slot = -1;
    path_ = role_->file();
    based_ = false;
    // The owner that left kept its unsent events in the file: they are this
    // process's now, older than its own.
    restoreFileAt(path_, queue, false, eventList_, true);
    adoptOrphans(queue, false, eventList_, true);
    return true;
}

namespace {

// Replays the journal that continues a file of `generation` onto its lanes.
// A last line cut short by a crash is ignored; a damaged one ends the replay
// with a line, keeping what came before it.
void replayJournal(const fs::path& journal, std::uint64_t generation, SavedLanes& lanes,
                   RestoreSummary& summary) {
    std::string text;
    std::string reason;
    const ReadResult result = Platform::DurableFile::readRegularFile(journal, kMaxJournalReadSize, text, reason);
    if (result == ReadResult::Missing) return;
    if (result != ReadResult::Read) {
        report("[Analytics][Tessavine] backup journal " + shown(journal) + " is not read: " +
               (result == ReadResult::Failed ? reason : std::string("not a regular file, or too large")));
        return;
    }
    const auto apply = [&lanes](JournalRecord& r) {
        auto& lane = lanes.named(r.lane);
        switch (r.kind) {
            case JournalRecord::Add:
                if (r.atFront) {
                    lane.push_front(std::move(r.event));
                } else {
                    lane.push_back(std::move(r.event));
                }
                break;
            case JournalRecord::Remove:
                if (!lane.empty()) lane.pop_front();
                break;
            case JournalRecord::Clear:
                lanes.deferred.clear();
                lanes.ready.clear();
                lanes.purchases.clear();
                break;
            case JournalRecord::Header:
            case JournalRecord::Commit:
                break;
        }
    };
    // The changes of one save, applied once its closing line has been read.
    std::vector<JournalRecord> pending;
    std::size_t at = 0;
    std::size_t line = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // cut short by a crash
        const std::string record = text.substr(at, end - at);
        at = end + 1;
        ++line;
        try {
            JournalRecord r = readJournalLine(record, kFileMaxDepth);
            if (line == 1) {
                // A journal of another file: that file has been rewritten since.
                if (r.kind != JournalRecord::Header || r.generation != generation) return;
                continue;
            }
            if (r.kind == JournalRecord::Header) throw std::runtime_error("a second journal header");
            if (r.kind != JournalRecord::Commit) {
                pending.push_back(std::move(r));
                continue;
            }
            for (JournalRecord& change : pending) apply(change);
            pending.clear();
        } catch (const DamagedEntry& damage) {
            // The event is lost, the journal goes on: later lines may name it
            // only as the front of its lane, which it then never was.
            if (summary.damaged++ == 0) summary.firstDamage = damage.what();
        } catch (const std::exception& e) {
            report("[Analytics][Tessavine] backup journal " + shown(journal) + " is damaged at line " +
                   std::to_string(line) + " (" + e.what() + "): the changes after it are lost");
            return;
        }
    }
    // What is left pending is a save a crash cut short: it never happened.
}

}  // namespace

void BackupFile::restoreFrom(const std::string& text, const fs::path& file, TessavineAtomicQueue& queue,
                             bool gateOpen, const std::vector<std::string>& eventList, bool own) {
    // The attributes are parsed straight into the text form the queue holds
    // them in: no tree is built for them.
    JsonValue json = JsonValue::parse(text, backupTextMembers(), kFileMaxDepth);
    if (json.type() != JsonType::Object) throw std::runtime_error("the file holds no object");
    if (!json.contains("context") || json.at("context").type() != JsonType::Object) {
        throw std::runtime_error("the file has no \"context\" object");
    }
    if (!json.contains("events") || json.at("events").type() != JsonType::Array) {
        throw std::runtime_error("the file has no \"events\" array");
    }
    const TessavineContext stored = contextFromJson(json.at("context"));
    const std::shared_ptr<SharedContext> current = queue.context().lock();
    if (!current) return;

    RestoreSummary summary;
    SavedLanes lanes;
    {
        std::vector<QueuedEvent> events = savedEventsOf(std::move(json.at("events")), summary);
        // A running tracker's file tells how many of its events were held,
        // and its journal goes on from it.
        std::size_t deferred = 0;
        if (json.contains("deferred") && json.at("deferred").type() == JsonType::Int64) {
            deferred = static_cast<std::size_t>(std::clamp<std::int64_t>(
                json.at("deferred").asInt64(), 0, static_cast<std::int64_t>(events.size())));
        }
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto& lane = i < deferred ? lanes.deferred : events[i].revenue ? lanes.purchases : lanes.ready;
            lane.push_back(std::move(events[i]));
        }
        if (json.contains("generation") && json.at("generation").type() == JsonType::Int64) {
            replayJournal(journalPathOf(file), static_cast<std::uint64_t>(json.at("generation").asInt64()), lanes,
                          summary);
        }
    }
    json = JsonValue();  // the parse tree goes here, on the restoring thread

    // Whoever is signed in now has no say: each event is sent as the account
    // it was queued under, which the entry (or, in older files, the file's
    // context) names.
    TessavineContext now = current->snapshot();
    now.externalUserID = stored.externalUserID;
    if (!(now == stored)) {
        const std::size_t saved = lanes.deferred.size() + lanes.ready.size() + lanes.purchases.size();
        if (saved > 0) {
            report("[Analytics][Tessavine] backup file: " + count(saved, "saved event") +
                   " not restored: saved for another application, version, zone or device");
        }
        if (own) markClaimed(path_, true);
        return;
    }

    std::vector<QueuedEvent> ordered;
    ordered.reserve(lanes.deferred.size() + lanes.ready.size() + lanes.purchases.size());
    for (auto* lane : {&lanes.deferred, &lanes.ready, &lanes.purchases}) {
        for (QueuedEvent& event : *lane) ordered.push_back(std::move(event));
    }
    if (own) restoreStarted_ = true;
    summary = queue.restoreEvents(std::move(ordered), gateOpen, eventList, stored.externalUserID, summary);
    if (summary.tooOld > 0) {
        report("[Analytics][Tessavine] backup file: " + count(summary.tooOld, "saved event") +
               " not restored: older than seven days");
    }
    if (summary.damaged > 0) {
        report("[Analytics][Tessavine] backup file: " + count(summary.damaged, "saved event") +
               " not restored: damaged entries (the first: " + summary.firstDamage + ")");
    }
    if (own) markClaimed(path_, true);
}

void BackupFile::save(std::weak_ptr<TessavineAtomicQueue> queueRef) {
    // Runs on a timer thread and in a destructor: nothing may escape.
    try {
        Base::MutexLock lock(processLock);
        const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
        if (!queue || !loaded_ || path_.empty()) return;
        promoteIfOwnerLeft(*queue);
        // Guests that have gone are looked for every tenth save, not every
        // second: an idle tracker should cost next to nothing, and their
        // events are safe in their own files meanwhile.
        if (role_->kind == FolderRole::Owner && role_->lock.isOpen() && ++savesSinceOrphanLook_ >= 10) {
            savesSinceOrphanLook_ = 0;
            FolderRole::Section section(*role_);
            adoptOrphans(*queue, false, eventList_);
            saveLocked(*queue, Form::Running);
            return;
        }
        saveLocked(*queue, Form::Running);
    } catch (...) {
        // The next save rewrites the whole file.
        based_ = false;
    }
}

void BackupFile::saveFinal(std::weak_ptr<TessavineAtomicQueue> queueRef) {
    try {
        Base::MutexLock lock(processLock);
        const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
        if (!queue || !loaded_ || path_.empty()) return;
        promoteIfOwnerLeft(*queue);
        if (role_->kind != FolderRole::Owner || !role_->lock.isOpen()) {
            saveLocked(*queue, Form::Plain);
            return;
        }
        FolderRole::Section section(*role_);
        adoptOrphans(*queue, false, eventList_);
        if (!saveLocked(*queue, Form::Plain)) return;
        // Nobody else keeps events here and no handler of this process still
        // uses the folder: the lock file goes too, and the folder holds what
        // a lone process has always left, the file alone.
        if (role_.use_count() > 1) return;
        removeLockFileIfAlone();
    } catch (...) {
        based_ = false;
    }
}

namespace {

// The same entry of the file: what a send that was not taken takes from the
// front of its lane and puts back there.
bool sameEntry(const QueuedEvent& a, const QueuedEvent& b) {
    return a.timestamp == b.timestamp && a.revenue == b.revenue && a.eventName == b.eventName &&
           a.account == b.account && a.customAttributes == b.customAttributes &&
           a.extraGoalAttributes == b.extraGoalAttributes;
}

}  // namespace

void BackupFile::apply(std::vector<QueueChange>& changes, std::string* journal) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        QueueChange& change = changes[i];
        const char letter = letterOf(change.lane);
        auto& lane = change.lane == Lane::Deferred ? deferred_ : change.lane == Lane::Purchase ? purchases_ : ready_;
        switch (change.kind) {
            case QueueChange::PushBack:
            case QueueChange::PushFront: {
                const bool atFront = change.kind == QueueChange::PushFront;
                if (journal) appendJournalAdd(*journal, *change.event, atFront, letter);
                if (atFront) {
                    lane.push_front(std::move(change.event));
                } else {
                    lane.push_back(std::move(change.event));
                }
                break;
            }
            case QueueChange::PopFront: {
                // Taken for a send the server did not take, and put back: the
                // file's entry is as it was, and the journal need not say so.
                QueueChange* next = i + 1 < changes.size() ? &changes[i + 1] : nullptr;
                if (next != nullptr && next->kind == QueueChange::PushFront && next->lane == change.lane &&
                    !lane.empty() && change.event && sameEntry(*change.event, *next->event)) {
                    lane.front() = std::move(next->event);
                    ++i;
                    break;
                }
                if (journal) appendJournalRemove(*journal, letter);
                if (!lane.empty()) lane.pop_front();
                break;
            }
            case QueueChange::Clear:
                if (journal) appendJournalClear(*journal);
                deferred_.clear();
                ready_.clear();
                purchases_.clear();
                break;
        }
    }
    changes.clear();
}

bool BackupFile::saveLocked(TessavineAtomicQueue& queue, Form form) {
    // Cleared before the changes are taken: an event pushed meanwhile marks
    // the queue again instead of being forgotten.
    const bool changed = queue.dirty().exchange(false);
    std::vector<QueueChange> changes = queue.takeChanges();
    if (const std::size_t dropped = queue.takeDropped()) {
        report("[Analytics][Tessavine] backup limit of " + std::to_string(kMaxReadSize) + " bytes reached: " +
               count(dropped, "oldest event") + " dropped");
    }
    // Nothing changed: a file this object never wrote (perhaps another
    // application's) is left as it is, and one it wrote needs at most its
    // plain form.
    if (!changed && changes.empty() && (!based_ || form == Form::Running) && adoptedSlots_.empty() &&
        adoptedExitFiles_.empty()) {
        return true;
    }

    bool rewrite = !based_ || form == Form::Plain;
    std::string journal;
    apply(changes, rewrite ? nullptr : &journal);

    bool written;
    if (deferred_.empty() && ready_.empty() && purchases_.empty()) {
        written = removeFiles();
    } else {
        if (!rewrite && journalSize_ + journal.size() > std::max<std::uint64_t>(kJournalCompactSize, baseSize_)) {
            rewrite = true;
        }
        if (rewrite) {
            written = writeBase(queue, form);
        } else if (journal.empty()) {
            written = true;  // marked, but nothing of the lanes changed
        } else {
            appendJournalCommit(journal);
            std::string reason;
            written = Platform::DurableFile::appendToFile(journalPathOf(path_), journal, reason);
            if (written) {
                journalSize_ += journal.size();
            } else {
                Log("Failed to write backup file ");
                report("[Analytics][Tessavine] backup journal: " + reason);
                based_ = false;  // the next save rewrites the whole file
            }
        }
    }
    if (!written) {
        queue.dirty() = true;
        return false;
    }
    // Whatever was adopted is safe in this process's file now.
    if (!adoptedSlots_.empty() || !adoptedExitFiles_.empty()) finishAdoption();
    return true;
}

bool BackupFile::writeBase(TessavineAtomicQueue& queue, Form form) {
    if (leftAlone_) {
        Log("Failed to write backup file ");
        report("[Analytics][Tessavine] backup file " + shown(path_) +
               " could not be read, so it is not replaced; the events stay in memory");
        based_ = false;
        return false;
    }
    const std::shared_ptr<SharedContext> context = queue.context().lock();
    if (!context) return false;  // nothing is written once the context is gone
    const std::uint64_t generation = newGeneration();

    // Printed piece by piece from the copy of the lanes, outside every lock
    // but the backup's; an event name that cannot be printed leaves the
    // file as it was.
    BackupFileText text(context->snapshot(), deferred_, purchases_, ready_,
                        form == Form::Running ? std::optional<std::uint64_t>(generation) : std::nullopt);
    std::uint64_t size = 0;
    const auto next = [&](std::string& piece) {
        const bool left = text.next(piece, kWritePiece);
        size += piece.size();
        return left;
    };
    std::string reason;
    if (!Platform::DurableFile::replaceFileWith(path_, stagingPathOf(path_), next, reason)) {
        Log("Failed to write backup file ");
        report("[Analytics][Tessavine] backup file " + shown(path_) + ": " + reason);
        based_ = false;
        return false;
    }
    markClaimed(path_, true);
    baseSize_ = size;
    // An older build's copy would be put back by the next start in place of
    // the new file.
    std::error_code ignored;
    if (fs::remove(tempPathOf(path_), ignored)) Platform::DurableFile::syncFolder(path_.parent_path());

    const fs::path journal = journalPathOf(path_);
    if (form == Form::Plain) {
        // The file alone, as older builds and tools read it.
        if (fs::remove(journal, ignored)) Platform::DurableFile::syncFolder(path_.parent_path());
        based_ = false;
        return true;
    }
    // The old journal names the old file's generation and is ignored from
    // here on; the new one starts empty.
    std::string header;
    appendJournalHeader(header, generation);
    if (!Platform::DurableFile::replaceFile(journal, stagingPathOf(journal), header, reason)) {
        report("[Analytics][Tessavine] backup journal: " + reason);
        based_ = false;  // the file is complete; the next save rewrites it again
        return true;
    }
    generation_ = generation;
    journalSize_ = header.size();
    based_ = true;
    return true;
}

bool BackupFile::removeFiles() {
    // The file goes first: a journal without its file is never read. Each
    // removal is durable before the next step: a file that came back after
    // a power cut would send events that were sent long ago.
    const fs::path folder = path_.parent_path();
    bool removedAll = true;
    for (const fs::path& companion :
         {tempPathOf(path_), fs::path(path_), journalPathOf(path_), stagingPathOf(path_)}) {
        std::error_code failed;
        if (fs::remove(companion, failed)) Platform::DurableFile::syncFolder(folder);
        if (failed) removedAll = false;
    }
    based_ = false;
    if (removedAll) markClaimed(path_, true);
    return removedAll;
}

bool BackupFile::writeText(const std::string& text) {
    std::string reason;
    if (!Platform::DurableFile::replaceFile(path_, stagingPathOf(path_), text, reason)) {
        Log("Failed to write backup file ");
        report("[Analytics][Tessavine] backup file " + shown(path_) + ": " + reason);
        return false;
    }
    std::error_code ignored;
    fs::remove(tempPathOf(path_), ignored);
    if (fs::remove(journalPathOf(path_), ignored)) Platform::DurableFile::syncFolder(path_.parent_path());
    markClaimed(path_, true);
    return true;
}

bool BackupFile::saveExitFile(TessavineAtomicQueue& queue) {
    std::string text;
    std::size_t events = 0;
    if (!tryBackupTextOf(queue, text, events)) return false;
    if (events == 0) return true;
    const fs::path folder = folder_ ? *folder_ : Platform::FileSystem::bundlePath();
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(newGeneration()));
    const fs::path file = folder / (std::string(kFileName) + kExitFileInfix + name);
    std::string reason;
    if (!Platform::DurableFile::replaceFile(file, stagingPathOf(file), text, reason)) {
        report("[Analytics][Tessavine] backup file " + shown(file) + ": " + reason);
        return false;
    }
    return true;
}

// Unchecked: the members are used whether or not the lock could be had,
// which is sound only because no other thread is left to run.
bool BackupFile::saveAtProcessExit(std::weak_ptr<TessavineAtomicQueue> queueRef, bool gateOpen,
                                   const std::vector<std::string>& eventList,
                                   bool followsAnotherHandler) NO_THREAD_SAFETY_ANALYSIS {
    try {
        // A save or load cut short by the end of its thread holds the lock
        // for ever; it does nothing more, and the write below stands on its
        // own (a fresh staging file renamed over the file, printed from the
        // queue itself rather than from the copy that save may have left
        // half-changed).
        const Base::MutexTryLock lock(processLock);
        const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
        if (!queue) return true;
        if (!loaded_) {
            // The process ends before the worker read the file (a short
            // run): it is read here, so that writing does not replace events
            // nobody restored. A worker ended in the middle of its load holds
            // the lock, and has changed nothing on disk: the file is read
            // again unless its events were already going into the queue.
            if (lock) {
                loadLocked(queue, gateOpen, eventList, followsAnotherHandler);
            } else if (!role_ || path_.empty() || role_->kind == FolderRole::Shut) {
                // Its part in the folder was not settled yet: the queue goes
                // to a file of its own, which the next owner takes in.
                return saveExitFile(*queue);
            } else if (!restoreStarted_) {
                restoreFileAt(path_, *queue, gateOpen, eventList, true);
            }
        }
        if (path_.empty() || leftAlone_) return true;
        // Written whether or not anything changed since the last save: the
        // file is left in its plain form, without the journal.
        std::string text;
        std::size_t events = 0;
        if (!tryBackupTextOf(*queue, text, events)) return false;
        bool saved;
        if (events == 0) {
            saved = removeFiles();
        } else {
            queue->dirty() = false;  // nobody else is left to push
            saved = writeText(text);
            if (!saved) queue->dirty() = true;
        }
        // Alone in the folder: the lock file goes too. A lock belongs to the
        // open file, not to a thread: one that a thread of this process
        // ended inside the section still holds is given up first; another
        // process's is only tried.
        if (saved && role_ && role_->kind == FolderRole::Owner && role_->lock.isOpen()) {
            role_->lock.unlock(kSectionByte);
        }
        if (saved && role_ && role_->kind == FolderRole::Owner && role_->lock.isOpen() &&
            role_->lock.tryLock(kSectionByte)) {
            removeLockFileIfAlone();
            role_->lock.unlock(kSectionByte);
        }
        return saved;
    } catch (...) {
        // The process is ending: the file keeps the last save's events.
    }
    return false;
}

}  // namespace VORA::Tracker
