// Percent-encoding of URL components: every byte outside the unreserved set
// A-Z a-z 0-9 - _ . ~ becomes '%' and two upper-case hex digits.
#pragma once

#include <string>

namespace VORA::Core {

std::string percentEncode(const std::string& text);

// Replaces every '%' and the two characters after it by one byte. A '%' with
// fewer than two characters after it is copied as it stands.
std::string percentDecode(const std::string& text);

}  // namespace VORA::Core
