// Reading the exception a future holds. The future is shared for the read:
// libstdc++ counts references to a stored exception in code that
// ThreadSanitizer does not see, so the reader keeps the shared result alive
// until it is done with the exception, and the worker never frees it first.
#pragma once

#include <future>
#include <string>
#include <utility>

namespace tessavine_test {

// Calls check with the exception; false when the future held none of that type.
template <class Exception, class T, class Check>
bool withFailure(std::future<T>& future, Check check) {
    std::shared_future<T> shared = future.share();
    try {
        shared.get();
    } catch (const Exception& e) {
        check(e);
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// The text of the exception, or "(no exception)".
template <class Exception, class T>
std::string failureText(std::future<T>& future) {
    std::string text = "(no exception)";
    withFailure<Exception>(future, [&](const Exception& e) { text = e.what(); });
    return text;
}

}  // namespace tessavine_test
