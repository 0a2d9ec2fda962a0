// Text from a request (its target, a document's names and values) on its way
// to a terminal: control characters and bytes that are not UTF-8 are written
// as escapes, so a request cannot move the cursor, retitle the window or
// clear the screen of the person watching.
#pragma once

#include <string>

namespace tessavine_receiver {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F) as "\u001b";
// bytes that are not part of a UTF-8 sequence as "\xff". Line breaks are
// escaped too unless keepLineBreaks.
std::string terminalSafe(const std::string& text, bool keepLineBreaks = false);

}  // namespace tessavine_receiver
