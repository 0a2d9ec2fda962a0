// A process-wide answer that is asked for again until it is non-empty and
// then kept: the device model and the graphics-adapter list.
#pragma once

#include <utility>

namespace VORA::Platform {

template <typename T>
class CachedUntilFound {
public:
    // The caller holds the lock that guards this cache.
    template <typename Query>
    const T& get(Query&& query) {
        if (value_.empty()) value_ = std::forward<Query>(query)();
        return value_;
    }

    // Forgets the answer and frees what it held.
    void reset() { T().swap(value_); }

private:
    T value_{};
};

}  // namespace VORA::Platform
