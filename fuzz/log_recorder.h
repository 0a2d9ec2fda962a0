// Takes every piece the library's logger writes, in order, instead of the
// debug output, so a target can check what was logged and the run stays quiet.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace tessavine_fuzz {

// Starts recording for the rest of the process.
void recordLog();

void clearLog();
// Everything written so far, joined.
std::string loggedText();
// The lines written on one thread (the pieces joined and cut at each line
// feed); a last unfinished line is included.
std::vector<std::string> loggedLinesOf(std::thread::id thread);

}  // namespace tessavine_fuzz
