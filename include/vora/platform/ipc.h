// A one-way text channel between processes of the same user on this
// machine: the receiving process registers one callback with ipcOpen, a
// sending process calls ipcSend with the receiver's process id. The sender
// waits until the receiver's callback has returned.
#pragma once

#include <functional>
#include <string>

#include "vora/export.h"

namespace VORA::Platform::Misc {

// Starts receiving. Only the first call that succeeds takes effect: later
// calls keep the first callback. An empty callback receives nothing. The
// callback runs on the receiver's own thread, one message at a time.
VORA_API void ipcOpen(std::function<void(std::string)> callback);

// Sends `text` (at most 9,999 bytes; it ends at its first NUL byte) to the
// process whose id `processId` gives in decimal. Reports nothing: a bad id
// is written to the debug output, a process that does not listen or an
// over-long text is silently skipped.
VORA_API void ipcSend(const std::string& processId, const std::string& text);

}  // namespace VORA::Platform::Misc
