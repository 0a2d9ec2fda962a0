/*
 * Appends an argument to a command line, putting quotes around it when it is empty or contains
 * white space or a quote.
 */
#include "tools/command_line_quoting.h"

namespace tessavine_command_line {

void appendQuoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        // One backslash before a quote becomes three, then the quote; before any other character
        // it stays one.
        line.append(*it == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        line += *it;
    }
    line += L'"';
}

}  // namespace tessavine_command_line
