// Finding a running process by the file name of its executable.
#pragma once

#include <string>

namespace VORA::Platform::ProcessListSource {

// The id of the first process whose executable file name (never a path)
// equals `exeName`, ASCII letters compared without regard to case; 0 when
// none matches or the process list cannot be read. `exeName` is UTF-8.
long findByExecutableName(const std::string& exeName);

}  // namespace VORA::Platform::ProcessListSource
