// The system's debug output: where every log piece goes. On Windows this is the
// debugger-string service; elsewhere a channel chosen at load time by the
// environment variable VORA_DEBUG_OUTPUT (unset: standard error, "none":
// discarded, anything else: a file every piece is appended to, which must be
// a regular file of the process's user reached without a symbolic link; a
// path that is refused or cannot be opened is named once on standard error,
// which then takes the pieces).
#pragma once

#include <string_view>

namespace VORA::Platform::DebugOutput {

// Reads the channel setting. Called once at load; safe to call again.
void initialize();

// Unload: closes a file channel; later pieces are discarded.
void shutdown();

// True when every piece would be thrown away (the channel is "none" and no
// observer is set), so a caller may skip preparing what it would write.
bool discardsEverything();

// Writes a NUL-terminated UTF-16 text, stopping at its first NUL.
void writeWide(const char16_t* text);

// Writes a NUL-terminated byte text, stopping at its first NUL.
void writeNarrow(const char* text);

// Test hook: while set, every piece goes to the observer (as UTF-8) instead
// of the channel. Pass nullptr to restore the channel.
using PieceObserver = void (*)(std::string_view piece, void* context);
void setPieceObserver(PieceObserver observer, void* context);

}  // namespace VORA::Platform::DebugOutput
