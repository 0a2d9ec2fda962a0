// What the DLL's entry point calls when the process ends (Windows only).
#pragma once

namespace VORA::Platform::ModuleLifetime {

// Marks the process as ending and runs the exit handler, if one was set, on
// the exiting thread. Every other thread is already gone. Never throws.
void processEnds() noexcept;

}  // namespace VORA::Platform::ModuleLifetime
