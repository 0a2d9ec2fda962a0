/*
 * Passes variables straight to and from the C library's process-wide environment and keeps no
 * copy, so children started later inherit the changes.
 */
#include <stdlib.h>

#include "tests/support/environment.h"

namespace tessavine_test {

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

std::optional<std::string> environmentValue(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace tessavine_test
