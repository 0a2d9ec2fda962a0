// This process's environment, the same way on every system (setenv on POSIX,
// _putenv_s on Windows, which the C runtime and the system both see).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tessavine_test {

// An empty optional removes the variable.
void setEnvironment(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> environmentValue(const std::string& name);

// Sets variables for one test and puts the old values back.
// Only for tests that start no threads while it is alive.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) setEnvironment(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        if (saved_.find(name) == saved_.end()) saved_[name] = environmentValue(name);
        setEnvironment(name, value);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessavine_test
