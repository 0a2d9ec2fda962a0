// The last explicit choice of consent, kept beside the backup so that the
// next start knows it before its first event.
#pragma once

#include <filesystem>
#include <optional>

#include "tracker/consent.h"

namespace VORA::Tracker::ConsentFile {

constexpr const char* kFileName = "TessavineConsent";

// The choice stored in `folder`; unset when none was ever made. A file that
// names no choice reads as PENDING, with a line.
std::optional<Consent> read(const std::filesystem::path& folder);

// Stores `consent` durably (a file of its writer's alone); false, with a
// line, when it could not be written.
bool write(const std::filesystem::path& folder, Consent consent);

}  // namespace VORA::Tracker::ConsentFile
