// The player's say over what leaves the device and what stays on it.
#pragma once

#include <optional>
#include <string>

namespace VORA::Tracker {

enum class Consent {
    Granted,  // events are sent and kept for retry, as they always were
    Pending,  // events are held in memory only: nothing sent, nothing written
    Denied,   // nothing is queued, sent or kept; what was kept is erased
};

// "GRANTED", "PENDING" or "DENIED".
const char* consentText(Consent consent);

// The choice a text names, upper-cased and trimmed first; unset for anything
// else.
std::optional<Consent> consentFromText(std::string text);

// The choice a setting or a command names. Anything but the three words is
// PENDING, said with a line: a typo must not send.
Consent consentFromChoice(const std::string& text);

// What happened to a purchase the player has not consented to.
std::string purchaseHeldLine(const std::string& eventName);
std::string purchaseNotSentLine(const std::string& eventName);

}  // namespace VORA::Tracker
