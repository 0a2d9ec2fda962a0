// A Windows command line from separate arguments, quoted so that the C
// runtime's parser reads each one back as it was. vora-host starts the
// receiver with it and the tests start their child processes with it.
#pragma once

#include <string>

namespace tessavine_command_line {

// Appends `argument` to `line` as one argument: as it is when it needs no
// quotes, else in quotes with the backslashes before a quote (and before the
// closing quote) doubled.
void appendQuoted(std::wstring& line, const std::wstring& argument);

}  // namespace tessavine_command_line
