// Delivers one finished event body to the attribution endpoint of a zone.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_value.h"

namespace VORA::Tracker {

// Wraps the body as {"appid","body_data"}, logs it and POSTs it once. A
// failure of the HTTP exchange is logged, never retried; any other failure
// (the client cannot be created, the body cannot be printed) is thrown.
void postAttributionEvent(std::int32_t zoneType, const std::string& appId, Core::JsonValue body);

}  // namespace VORA::Tracker
