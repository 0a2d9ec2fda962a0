// A bounded wait on something a test can observe, instead of a sleep that
// hopes to be long enough: it returns as soon as the condition holds, and a
// slow machine only makes it wait longer, never fail.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/wine_detection.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSAVINE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSAVINE_TEST_SANITIZED 1
#endif

namespace tessavine_test {

// How long to wait for what an optimised build does well within `enough`:
// a sanitizer build runs several times slower, so does Wine, and a loaded
// machine slows each. Only a test that fails waits this long.
inline std::chrono::milliseconds patience(std::chrono::milliseconds enough) {
#if defined(TESSAVINE_TEST_SANITIZED)
    enough *= 5;
#endif
    return runningUnderWine() ? enough * 3 : enough;
}

// Polls `condition` until it holds or the patience for `timeout` has
// passed; whether it held.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience(timeout);
    auto pause = std::chrono::milliseconds(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tessavine_test
