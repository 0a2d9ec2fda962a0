/*
 * Looks up environment variables, keeping unset apart from empty.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace VORA::Platform::Environment {

std::optional<std::string> value(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    // Copied, since a later setenv may invalidate getenv's pointer.
    return std::string(text);
}

}  // namespace VORA::Platform::Environment
