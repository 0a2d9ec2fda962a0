// _putenv_s changes the C runtime's copy and the system's, so both getenv
// and GetEnvironmentVariable (which libcurl reads) see the value. Windows
// cannot hold an empty variable: an empty value removes it, as on any
// Windows host.
#include <stdlib.h>

#include "tests/support/environment.h"

namespace tessavine_test {

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

std::optional<std::string> environmentValue(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace tessavine_test
