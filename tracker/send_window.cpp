/*
 * Reads the send window size from the settings and tells which events count as send barriers.
 */
#include "tracker/send_window.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "core/text_to_number.h"
#include "vora/core/logger.h"

namespace VORA::Tracker {

int sendWindowSetting(const std::map<std::string, std::string>& settings) {
    const auto found = settings.find("SendWindow");
    if (found == settings.end()) return 1;
    try {
        const std::int32_t value = Core::textToInt32(found->second);
        // Zero and negative numbers become 1, too large ones kLargestSendWindow.
        return std::clamp<std::int32_t>(value, 1, kLargestSendWindow);
    } catch (const std::exception& e) {
        Core::Logger::Log("SendWindow parsing error: " + std::string(e.what()) + " (value: " + found->second + ")");
        // Unreadable text is logged and gives the same 1 as a missing setting.
        return 1;
    }
}

bool isSendBarrier(const QueuedEvent& event) {
    // The names must match exactly, case included.
    return event.revenue != nullptr || event.eventName == "tessavine.user.signin" ||
           event.eventName == "tessavine.user.signout";
}

}  // namespace VORA::Tracker
