/*
 * Parses the number at the start of a string with the C library's parsers, then turns their end
 * pointer and errno into exceptions, leaving the caller's errno as it was.
 */
#include "core/text_to_number.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace VORA::Core {

std::int32_t textToInt32(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const int savedErrno = errno;
    // strtol never clears errno, so an old ERANGE would pass for an overflow.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    const bool overflow = errno == ERANGE;
    errno = savedErrno;
    if (end == begin) throw std::invalid_argument("invalid stoi argument");
    // Where long has 64 bits, 2147483648 parses without ERANGE and only the bounds test rejects
    // it.
    if (overflow || value < INT32_MIN || value > INT32_MAX) {
        throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<std::int32_t>(value);
}

float textToFloat(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const int savedErrno = errno;
    errno = 0;
    const float value = std::strtof(begin, &end);
    const bool outOfRange = errno == ERANGE;
    errno = savedErrno;
    if (end == begin) throw std::invalid_argument("invalid stof argument");
    if (outOfRange) throw std::out_of_range("stof argument out of range");
    return value;
}

}  // namespace VORA::Core
