// A bounded wait on something a test can observe, instead of a sleep that
// hopes to be long enough: it returns as soon as the condition holds, and a
// slow machine only makes it wait longer, never fail.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessavine_test {

// Polls `condition` until it holds or `timeout` has passed; whether it held.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tessavine_test
