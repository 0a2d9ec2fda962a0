// The four-number version text "a.b.c.d" made from a free-form release text.
#pragma once

#include <string>
#include <string_view>

namespace VORA::Platform {

// The first four runs of decimal digits in `release`, joined by '.', with
// missing runs written as 0 and leading zeros dropped: "6.1.0-18-amd64"
// gives "6.1.0.18", "6.8.0" gives "6.8.0.0". Empty when `release` holds no
// digit at all.
std::string fourPartVersion(std::string_view release);

}  // namespace VORA::Platform
