// Writes all of a text to a file descriptor, going on after an interrupted
// call; a failed write ends it (what the host writes is best effort).
#pragma once

#include <string>

namespace tessavine_host {

void writeAll(int fd, const std::string& text);

}  // namespace tessavine_host
