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

// The reason phrase of the first status line, or "".
std::string statusTextOf(const std::string& headerText);

// Frees the compiled status-line pattern at unload; a later call compiles it
// again.
void releaseStatusLinePattern();

}  // namespace VORA::Core
