// Text to number with the standard library's semantics (leading white space,
// an optional sign, conversion stops at the first character that cannot
// continue the number), but with the SDK's own failure texts.
#pragma once

#include <cstdint>
#include <string>

namespace VORA::Core {

// Base 10. Throws std::invalid_argument "invalid stoi argument" when no digit
// can be read, std::out_of_range "stoi argument out of range" beyond 32 bits.
std::int32_t textToInt32(const std::string& text);

// Throws std::invalid_argument "invalid stof argument" when nothing converts,
// std::out_of_range "stof argument out of range" outside the float range.
float textToFloat(const std::string& text);

}  // namespace VORA::Core
