/*
 * Scales in float, prints two decimals and parses them back; both text steps follow the same C
 * locale.
 */
#include "base/memory_size.h"

#include <cstdio>
#include <cstdlib>

namespace VORA::Platform {

double roundedGibibytes(long long bytes) {
    const float gibibytes = static_cast<float>(bytes) * (1.0f / 1073741824.0f);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(gibibytes));
    return std::strtod(text, nullptr);
}

}  // namespace VORA::Platform
