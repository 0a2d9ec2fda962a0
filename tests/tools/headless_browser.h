// A real Chromium, headless, driven over its DevTools protocol through the
// pipe form (--remote-debugging-pipe), so no port is opened for it. It runs
// in a process group of its own with a fresh profile; the destructor closes
// it and reaps every process it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tessavine_test {

class HeadlessBrowser {
public:
    // TESSAVINE_CHROMIUM if set (as it stands), else "chromium" looked up in
    // PATH; empty when there is none.
    static std::string find();

    // Starts `program` with its profile in `profile` and its output in `log`.
    // Throws std::runtime_error when it cannot start or does not answer.
    HeadlessBrowser(const std::string& program, const std::filesystem::path& profile,
                    const std::filesystem::path& log);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Opens `url` in a new page of the given size and makes it the current
    // page; returns once it has loaded.
    void open(const std::string& url, int width = 1400, int height = 860);
    // The value of a JavaScript expression in the current page (promises are
    // awaited). Throws std::runtime_error when it throws.
    nlohmann::json evaluate(const std::string& expression);
    // Evaluates `condition` until it is true; false after `timeout`.
    bool waitUntil(const std::string& condition, std::chrono::milliseconds timeout);
    // The current page as PNG bytes.
    std::string screenshot();

    // Closes the browser and reaps its processes; true when every one had
    // ended by itself or after the group was killed.
    bool close();

private:
    nlohmann::json call(const std::string& method, nlohmann::json params, bool inPage);

    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string session_;
    std::string pending_;  // bytes read after the last whole message
};

}  // namespace tessavine_test
