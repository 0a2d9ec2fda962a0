// The library's single diagnostic channel: one finished line per call, written
// to the debug output. Ordinary lines are written only while core logging is on.
#pragma once

#include <string>

#include "vora/export.h"

namespace VORA::Core::Logger {

VORA_API void Log(const std::string& message);
// always == true writes the line whatever the core-log switch says.
VORA_API void Log(const std::string& message, bool always);

class VORA_API LogSetting {
public:
    static bool getUseVoraCoreLog();
    static void setUseVoraCoreLog(bool use);
};

}  // namespace VORA::Core::Logger
