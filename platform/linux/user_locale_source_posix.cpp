// POSIX sources of the country and language: the locale variables,
// read in the order the C library and gettext read them. A locale name has
// the form language[_territory][.codeset][@modifier].
#include "platform/user_locale_source.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace VORA::Platform::UserLocaleSource {
namespace {

struct LocaleName {
    std::string language;
    std::string territory;
};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The first of the variables that is set and not empty.
std::string firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string value = environment(name);
        if (!value.empty()) return value;
    }
    return {};
}

bool allLetters(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!std::isalpha(c)) return false;
    }
    return true;
}

// "C" and "POSIX" (with any codeset) name no language or country.
LocaleName parse(const std::string& name) {
    std::string base = name.substr(0, name.find_first_of(".@"));
    LocaleName parsed;
    const std::size_t underscore = base.find('_');
    parsed.language = base.substr(0, underscore);
    if (underscore != std::string::npos) parsed.territory = base.substr(underscore + 1);
    if (parsed.language == "C" || parsed.language == "POSIX" || !allLetters(parsed.language)) return {};
    if (!allLetters(parsed.territory)) parsed.territory.clear();
    return parsed;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// The region is what the address, telephone and other format categories
// follow; desktops set LC_ADDRESS with the user's region.
std::string country() {
    const LocaleName locale = parse(firstSet({"LC_ALL", "LC_ADDRESS", "LANG"}));
    if (locale.territory.size() != 2) throw std::runtime_error("no country in the user's locale settings");
    return upper(locale.territory);
}

// gettext's order: the LANGUAGE preference list wins unless the locale is
// "C", then LC_ALL, LC_MESSAGES and LANG.
std::string language() {
    const LocaleName messages = parse(firstSet({"LC_ALL", "LC_MESSAGES", "LANG"}));
    LocaleName chosen = messages;
    if (!messages.language.empty()) {
        const std::string preferences = environment("LANGUAGE");
        std::size_t start = 0;
        while (start <= preferences.size()) {
            const std::size_t end = std::min(preferences.find(':', start), preferences.size());
            const LocaleName preferred = parse(preferences.substr(start, end - start));
            if (!preferred.language.empty()) {
                chosen = preferred;
                break;
            }
            start = end + 1;
        }
    }
    if (chosen.language.empty()) throw std::runtime_error("no language in the user's locale settings");
    std::string tag = lower(chosen.language);
    if (!chosen.territory.empty()) tag += "-" + upper(chosen.territory);
    return tag;
}

}  // namespace VORA::Platform::UserLocaleSource
