#include "tracker/log_switch.h"

#include <optional>
#include <string>

#include "platform/environment.h"
#include "vora/core/logger.h"
#include "vora/plugin_interface.h"

void tessavineTrackerSetLog(int on) { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(on != 0); }

namespace VORA::Tracker {

void readLogSwitchAtLoad() {
    const std::optional<std::string> setting = Platform::Environment::value("TESSAVINE_LOG");
    if (!setting || setting->empty() || *setting == "0") return;
    if (*setting == "1") {
        Core::Logger::LogSetting::setUseVoraCoreLog(true);
        return;
    }
    // A misspelt switch would otherwise look like a log that has nothing to say.
    Core::Logger::Log("[Analytics][Tessavine] TESSAVINE_LOG is neither 1 nor 0: the core log stays off", true);
}

}  // namespace VORA::Tracker
