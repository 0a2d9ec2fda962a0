// Arbitrary bytes as the backup file and as its ".temp" copy, then a load.
// Input: one flag byte (bit 0: the file exists, bit 1: the copy exists), then
// the file's bytes, then, after a line "--temp--", the copy's bytes.
// The queue's context is taken from the file's own "context" when it has one,
// so that restoring is reached as often as refusing. Checked:
// - a copy is put back in place of the file, byte for byte, and is gone;
// - a load logs at most one line, and only one of the two parse failures;
// - a file nothing was restored from is left as it is by a save;
// - what a save writes loads again, restores the same number of events, and
//   a save of that writes the same text (the plain form, as at unload).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json_value.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/log_recorder.h"
#include "fuzz/scratch_folder.h"
#include "tracker/backup_file.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"
#include "vora/core/logger.h"

namespace {

namespace fs = std::filesystem;
using tessavine_fuzz::check;
using VORA::Core::JsonValue;
using VORA::Tracker::BackupFile;
using VORA::Tracker::SharedContext;
using VORA::Tracker::TessavineAtomicQueue;
using VORA::Tracker::TessavineContext;

const std::string kTempMark = "\n--temp--\n";

fs::path filePath() { return tessavine_fuzz::scratchFolder() / BackupFile::kFileName; }
fs::path tempPath() { return filePath().string() + ".temp"; }

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(out), "the fuzzer writes its input files");
}

// The file's bytes; "<absent>" when there is none (no JSON text starts so).
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<absent>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stored context, or an empty one when the text has none to read.
TessavineContext storedContext(const std::string& text) {
    try {
        const JsonValue json = JsonValue::parse(text, VORA::Tracker::backupTextMembers(), 300);
        if (json.contains("context")) return VORA::Tracker::contextFromJson(json.at("context"));
    } catch (const std::exception&) {
    }
    return TessavineContext();
}

struct Loaded {
    std::shared_ptr<SharedContext> context = std::make_shared<SharedContext>();
    std::shared_ptr<TessavineAtomicQueue> queue = std::make_shared<TessavineAtomicQueue>(context);
    BackupFile backup{tessavine_fuzz::scratchFolder()};

    explicit Loaded(const TessavineContext& stored) {
        context->update([&](TessavineContext& c) { c = stored; });
        backup.load(queue, true, {});
    }
    std::size_t restored() const { return queue->readySize() + queue->deferredSize(); }
};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessavine_fuzz::recordedLog();  // starts the capture
    VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t mark = rest.find(kTempMark);
    const std::string fileBytes = rest.substr(0, mark);
    const std::string tempBytes =
        mark == std::string::npos ? std::string() : rest.substr(mark + kTempMark.size());
    const bool hasFile = (flags & 1) != 0;
    const bool hasTemp = (flags & 2) != 0;

    tessavine_fuzz::clearScratchFolder();
    tessavine_fuzz::recordedLog().clear();
    if (hasFile) writeBytes(filePath(), fileBytes);
    if (hasTemp) writeBytes(tempPath(), tempBytes);
    const std::string effective = hasTemp ? tempBytes : fileBytes;

    Loaded first(storedContext(effective));
    const std::thread::id self = std::this_thread::get_id();
    const std::vector<std::string> lines = tessavine_fuzz::recordedLog().linesOf(self);
    check(!fs::exists(tempPath()), "a load leaves no copy behind");
    if (hasTemp) check(readBytes(filePath()) == tempBytes, "a copy is put back as the file");
    // Beside at most one parse failure, a load reports the events it left
    // behind (too old, damaged, another application's).
    std::size_t failures = 0;
    for (const std::string& line : lines) {
        const bool failure = startsWith(line, "Json parse error in backup file : ") ||
                             startsWith(line, "Failed to parse backup file : ");
        failures += failure ? 1 : 0;
        check(failure || startsWith(line, "[Analytics][Tessavine] backup "), "a load logs only what it left behind",
              line);
    }
    check(failures <= 1, "a load logs at most one parse failure", lines.empty() ? "" : lines[0]);

    const std::string before = readBytes(filePath());
    // The plain form, as at unload: the same events always give the same text.
    first.backup.saveFinal(first.queue);
    const std::string written = readBytes(filePath());
    if (first.restored() == 0) {
        check(written == before, "a save after restoring nothing leaves the file alone");
        return 0;
    }
    check(written != "<absent>", "a save of restored events writes the file");

    Loaded second(first.context->snapshot());
    check(second.restored() == first.restored(), "what a save writes restores the same events",
          written);
    // The second save must write: the restored events mark the queue.
    writeBytes(filePath(), "stale");
    second.backup.saveFinal(second.queue);
    const std::string rewritten = readBytes(filePath());
    check(rewritten == written, "what a save writes is written again unchanged",
          written + "\n" + rewritten);
    check(tessavine_fuzz::recordedLog().linesOf(self).size() == lines.size(),
          "a saved file loads without a failure");
    return 0;
}
