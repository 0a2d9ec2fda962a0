// The parts of durable writes that are the same on every system; the
// system's own steps are in durable_file_<os>.cpp.
#include "platform/durable_file.h"

#include <exception>
#include <utility>

#include "platform/durable_file_steps.h"

namespace VORA::Platform::DurableFile {

std::filesystem::path folderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

bool replaceFileWith(const std::filesystem::path& file, const std::filesystem::path& staging,
                     const std::function<bool(std::string& piece)>& next, std::string& reason) {
    Steps::NewFile out;
    // Nothing of the staging file is left behind (closed first: Windows
    // removes no file that is open without shared deletion).
    const auto fail = [&](std::string why) {
        reason = std::move(why);
        out.close();
        Steps::removeName(staging);
        return false;
    };
    const auto failedStep = [&](const char* step) {
        const std::string why = Steps::lastFailure();
        return fail(std::string(step) + " " + Steps::shown(staging) + ": " + why);
    };
    // A leftover of a save cut short, or anything planted under the name.
    if (!Steps::removeName(staging)) return failedStep("cannot remove");
    if (!out.create(staging)) return failedStep("cannot create");
    std::string piece;
    for (bool more = true; more;) {
        piece.clear();
        try {
            more = next(piece);
        } catch (const std::exception& e) {
            return fail("cannot print " + Steps::shown(staging) + ": " + e.what());
        }
        if (!out.write(piece)) return failedStep("cannot write");
    }
    if (!out.flush()) return failedStep("cannot flush");
    if (!out.close()) return failedStep("cannot close");
    if (!Steps::renameReplacing(staging, file)) {
        const std::string why = Steps::lastFailure();
        return fail("cannot rename " + Steps::shown(staging) + " to " + Steps::shown(file) + ": " + why);
    }
    if (!Steps::makeRenameDurable(folderOf(file))) {
        const std::string why = Steps::lastFailure();
        reason = "cannot flush the folder of " + Steps::shown(file) + ": " + why;
        return false;
    }
    return true;
}

bool replaceFile(const std::filesystem::path& file, const std::filesystem::path& staging, const std::string& bytes,
                 std::string& reason) {
    return replaceFileWith(
        file, staging,
        [&bytes](std::string& piece) {
            piece = bytes;
            return false;
        },
        reason);
}

}  // namespace VORA::Platform::DurableFile
