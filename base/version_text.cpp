/*
 * Scans the release text once from left to right, copying digit runs until four are written or the
 * text ends, then pads with ".0".
 */
#include "base/version_text.h"

#include <cctype>

namespace VORA::Platform {
namespace {

// The cast keeps bytes above 0x7F from reaching isdigit as negative values, for which it is
// undefined.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string fourPartVersion(std::string_view release) {
    std::string result;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4 && i < release.size()) {
        if (!isDigit(release[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < release.size() && isDigit(release[end])) ++end;
        // Kept as text: a run of any length is still written whole.
        std::size_t first = i;
        while (first + 1 < end && release[first] == '0') ++first;
        if (parts > 0) result += '.';
        result.append(release.substr(first, end - first));
        ++parts;
        i = end;
    }
    if (parts == 0) return {};
    for (; parts < 4; ++parts) result += ".0";
    return result;
}

}  // namespace VORA::Platform
