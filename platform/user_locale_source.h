// The user's country and language settings.
#pragma once

#include <string>

namespace VORA::Platform::UserLocaleSource {

// ISO 3166-1 two-letter code, e.g. "US". Throws std::runtime_error when the
// user's settings name no country.
std::string country();

// BCP 47 tag of the first preferred language, e.g. "en-US". Throws
// std::runtime_error when the user's settings name no language.
std::string language();

}  // namespace VORA::Platform::UserLocaleSource
