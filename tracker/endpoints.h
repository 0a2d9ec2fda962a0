// The attribution endpoint of each server zone. The three URLs are fixed when
// the library is built.
#pragma once

#include <cstdint>
#include <string>

namespace VORA::Tracker {

// 0: test, 1: sandbox, any other value: live.
std::string attributionEndpoint(std::int32_t zoneType);

}  // namespace VORA::Tracker
