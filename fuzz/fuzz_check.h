// A property that does not hold ends the run as a crash would: libFuzzer saves
// the input and reports it, and the printed lines say which property failed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessavine_fuzz {

[[noreturn]] inline void propertyFailed(const char* property, std::string_view detail) {
    // Long details (whole documents) are cut: the saved input has the rest.
    const int shown = static_cast<int>(detail.size() < 2000 ? detail.size() : 2000);
    std::fprintf(stderr, "\n== property failed: %s\n%.*s\n", property, shown, detail.data());
    std::abort();
}

inline void check(bool holds, const char* property, std::string_view detail = {}) {
    if (!holds) propertyFailed(property, detail);
}

}  // namespace tessavine_fuzz
