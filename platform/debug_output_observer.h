// The test hook of the debug output (DebugOutput::setPieceObserver), shared
// by both systems' channels: while an observer is set, every piece goes to
// it instead of the channel.
#pragma once

#include <string_view>

namespace VORA::Platform::DebugOutput {

// True while an observer is set: a cheap look, so that a channel converts a
// piece for the observer only when there is one.
bool observerSet();

// Hands `piece` (UTF-8) to the observer; false, and nothing done, when none
// is set.
bool toObserver(std::string_view piece);

}  // namespace VORA::Platform::DebugOutput
