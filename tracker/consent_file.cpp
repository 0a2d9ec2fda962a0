/*
 * Keeps the consent choice as one word and a line end in a small file. Reading has three outcomes:
 * unset when the file is missing, the stored choice when its word is known, and Pending with a log
 * line for everything else. Writing goes through a staging file that then replaces the real one,
 * and a failure is logged and returned to the caller.
 */
#include "tracker/consent_file.h"

#include <cstdio>
#include <random>
#include <string>

#include "platform/durable_file.h"
#include "vora/core/logger.h"

namespace VORA::Tracker::ConsentFile {
namespace {

namespace fs = std::filesystem;
using Platform::DurableFile::ReadResult;

// A word and a line end; anything longer is not this file.
constexpr std::uintmax_t kMaxSize = 64;

void report(const std::string& line) { Core::Logger::Log(line, true); }

// Of this write alone: processes of one folder may store at once.
fs::path stagingFor(const fs::path& file) {
    std::random_device device;
    // Two draws of eight hex digits each, plus the terminating null. Draws of 0x1a and 0xff give
    // "TessavineConsent.0000001a000000ff.new", in the same folder as the file it replaces.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", static_cast<unsigned>(device()), static_cast<unsigned>(device()));
    fs::path staging = file;
    staging += std::string(".") + hex + ".new";
    return staging;
}

}  // namespace

std::optional<Consent> read(const fs::path& folder) {
    const fs::path file = folder / kFileName;
    std::string bytes;
    std::string reason;
    switch (Platform::DurableFile::readRegularFile(file, kMaxSize, bytes, reason)) {
        // Kept apart from the failures below: unset means no choice was stored, while Pending
        // means one may exist but is unreadable.
        case ReadResult::Missing:
            return std::nullopt;
        case ReadResult::Read:
            if (const std::optional<Consent> consent = consentFromText(bytes)) return consent;
            reason = "it names no choice";
            break;
        case ReadResult::NotRegular:
            reason = "it is not a regular file";
            break;
        case ReadResult::TooLarge:
            reason = "it is too large";
            break;
        // The only failure that keeps the reason readRegularFile was given to fill in.
        case ReadResult::Failed:
            break;
    }
    // A choice was made, but which cannot be told: nothing may be sent.
    report("[Analytics][Tessavine] consent file " + file.u8string() + " cannot be read (" + reason +
           "): taken as PENDING");
    return Consent::Pending;
}

bool write(const fs::path& folder, Consent consent) {
    const fs::path file = folder / kFileName;
    std::string reason;
    // At most eight bytes, such as "GRANTED" and its line end, well inside the kMaxSize that read
    // accepts.
    if (Platform::DurableFile::replaceFile(file, stagingFor(file), std::string(consentText(consent)) + "\n",
                                           reason)) {
        return true;
    }
    report("[Analytics][Tessavine] consent " + std::string(consentText(consent)) + " could not be stored in " +
           file.u8string() + ": " + reason);
    return false;
}

}  // namespace VORA::Tracker::ConsentFile
