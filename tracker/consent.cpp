/*
 * Turns consent choices into their three words and back, and words the log lines for purchases
 * that are held or dropped. Reading compares against the words consentText gives, so both
 * directions share one spelling. Text that matches none stays unset in consentFromText, while
 * consentFromChoice settles it as Pending.
 */
#include "tracker/consent.h"

#include "vora/core/logger.h"
#include "vora/core/string_util.h"

namespace VORA::Tracker {

const char* consentText(Consent consent) {
    switch (consent) {
        case Consent::Granted:
            return "GRANTED";
        case Consent::Pending:
            return "PENDING";
        case Consent::Denied:
            return "DENIED";
    }
    // Reached only by a value outside the enum, cast from a number: it reads as the choice that
    // sends nothing.
    return "PENDING";
}

std::optional<Consent> consentFromText(std::string text) {
    // The parameter is a copy, so the caller's text keeps its form.
    Core::StringUtil::trimString(text);
    Core::StringUtil::changeLetterCase(text, Core::StringUtil::Upper);
    for (const Consent consent : {Consent::Granted, Consent::Pending, Consent::Denied}) {
        if (text == consentText(consent)) return consent;
    }
    return std::nullopt;
}

Consent consentFromChoice(const std::string& text) {
    if (const std::optional<Consent> consent = consentFromText(text)) return *consent;
    Core::Logger::Log("[Analytics][Tessavine] consent \"" + text +
                          "\" is not GRANTED, PENDING or DENIED: taken as PENDING",
                      true);
    return Consent::Pending;
}

std::string purchaseHeldLine(const std::string& eventName) {
    return "[Analytics][Tessavine] purchase " + eventName + " held until consent is given";
}

std::string purchaseNotSentLine(const std::string& eventName) {
    return "[Analytics][Tessavine] purchase " + eventName + " not sent: consent denied";
}

}  // namespace VORA::Tracker
