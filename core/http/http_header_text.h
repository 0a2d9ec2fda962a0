// Reading the raw response header text libcurl collects: every line as it
// arrived, status lines included.
#pragma once

#include <string>

#include "vora/core/http/http_header.h"

namespace VORA::Core {

// Every "name: value" line that ends in a line feed; a later line with the
// same name wins. Names are kept as they stand; one space after the colon and
// one '\r' before the line feed are dropped.
HTTPHeader parseHeaderText(const std::string& headerText);

// The reason phrase of the first status line, or "". Uses no more stack
// however long the phrase is.
std::string statusTextOf(const std::string& headerText);

}  // namespace VORA::Core
