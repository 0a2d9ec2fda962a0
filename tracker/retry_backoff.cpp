#include "tracker/retry_backoff.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "vora/core/string_util.h"

namespace VORA::Tracker {

RetryBackoff::RetryBackoff(Clock::duration longestWait)
    : longestWait_(std::min(longestWait, kLongestWait)), random_(std::random_device()()) {}

RetryBackoff::Clock::duration RetryBackoff::notTaken(Clock::time_point now, Clock::duration serverWait) {
    Base::MutexLock lock(mutex_);
    serverWait = std::min(serverWait, longestWait_);
    if (state_.notTaken > 0 && now < state_.retryAt) {
        state_.retryAt = std::max(state_.retryAt, now + serverWait);
        return state_.retryAt - now;
    }

    Clock::duration step = kFirstWait;
    for (int i = 0; i < state_.notTaken && step < longestWait_; ++i) step *= 2;
    step = std::min(step, longestWait_);
    ++state_.notTaken;
    // 80 % to 120 % of the step, never past the longest wait.
    std::uniform_real_distribution<double> factor(0.8, 1.2);
    const auto wait = std::max(
        serverWait,
        std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(step * factor(random_)),
                                  longestWait_));
    state_.retryAt = now + wait;
    return wait;
}

void RetryBackoff::succeeded() {
    Base::MutexLock lock(mutex_);
    state_ = State();
}

bool RetryBackoff::waiting(Clock::time_point now) const {
    Base::MutexLock lock(mutex_);
    return state_.notTaken > 0 && now < state_.retryAt;
}

RetryBackoff::Clock::time_point RetryBackoff::retryAt() const {
    Base::MutexLock lock(mutex_);
    return state_.retryAt;
}

RetryBackoff::State RetryBackoff::state() const {
    Base::MutexLock lock(mutex_);
    return state_;
}

void RetryBackoff::adopt(const State& state) {
    Base::MutexLock lock(mutex_);
    state_ = state;
}

bool retryUnsentSetting(const std::map<std::string, std::string>& settings) {
    const auto it = settings.find("RetryUnsent");
    if (it == settings.end()) return true;
    // Copied because the case change works in place and the settings are const.
    std::string value = it->second;
    Core::StringUtil::changeLetterCase(value, Core::StringUtil::Upper);
    return value != "OFF";
}

namespace {

bool isDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March becomes month 0 and February 11; the unsigned wrap of -3 cancels out in the addition.
    // April, month 1, gives (153 + 2) / 5 = 31 days before it.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 146097 is the days in 400 years, and 719468 shifts the result so that 1970-01-01 gives 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Seconds since 1970 of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
// In all three the day comes before the year once the time is set aside.
std::optional<std::int64_t> httpDateSeconds(const std::string& text) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    std::vector<std::string> numbers;
    std::string clock;
    std::string token;
    const auto take = [&]() -> bool {
        // Two separators in a row, as in ", " or the double space before a one-digit day, leave an
        // empty token, which is no error.
        if (token.empty()) return true;
        const std::string t = std::exchange(token, std::string());
        if (t.find(':') != std::string::npos) {
            if (!clock.empty()) return false;
            clock = t;
        } else if (isDigits(t)) {
            numbers.push_back(t);
        } else {
            for (int m = 0; m < 12; ++m) {
                if (t == kMonths[m]) {
                    if (month != 0) return false;
                    month = m + 1;
                }
            }
            // Day names and "GMT" carry nothing.
        }
        return true;
    };
    for (const char c : text) {
        if (c == ' ' || c == ',' || c == '-') {
            if (!take()) return std::nullopt;
        } else {
            token += c;
        }
    }
    // The last token has no separator after it, so it is taken here; in the third form that is the
    // year.
    if (!take() || month == 0 || numbers.size() != 2 || clock.size() != 8) return std::nullopt;
    // These length limits also keep std::stoi within range.
    if (numbers[0].size() > 2 || (numbers[1].size() != 2 && numbers[1].size() != 4)) return std::nullopt;
    const int day = std::stoi(numbers[0]);
    int year = std::stoi(numbers[1]);
    // 94 becomes 1994, 69 becomes 2069.
    if (numbers[1].size() == 2) year += year < 70 ? 2000 : 1900;
    const std::string hh = clock.substr(0, 2), mm = clock.substr(3, 2), ss = clock.substr(6, 2);
    if (clock[2] != ':' || clock[5] != ':' || !isDigits(hh) || !isDigits(mm) || !isDigits(ss)) return std::nullopt;
    const int hour = std::stoi(hh), minute = std::stoi(mm), second = std::stoi(ss);
    // Second 60 is let through for leap seconds.
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) return std::nullopt;
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

}  // namespace

std::optional<RetryBackoff::Clock::duration> retryAfterWait(const std::string& value,
                                                           std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    const std::string text = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    const auto longest = std::chrono::duration_cast<seconds>(RetryBackoff::kLongestWait);
    if (isDigits(text)) {
        // Anything longer than nine digits is far beyond the cap.
        if (text.size() > 9) return longest;
        return std::min<RetryBackoff::Clock::duration>(seconds(std::stoll(text)), longest);
    }
    const std::optional<std::int64_t> date = httpDateSeconds(text);
    if (!date) return std::nullopt;
    // Compared in whole seconds first: a date past 2262 does not fit the
    // system clock's nanoseconds, and only one within the cap need be.
    const auto sinceEpoch = now.time_since_epoch();
    const seconds nowSeconds = std::chrono::floor<seconds>(sinceEpoch);
    if (seconds(*date) - nowSeconds > longest) return longest;
    const auto left = seconds(*date) - sinceEpoch;
    if (left <= std::chrono::system_clock::duration::zero()) return RetryBackoff::Clock::duration::zero();
    return std::min<RetryBackoff::Clock::duration>(
        std::chrono::duration_cast<RetryBackoff::Clock::duration>(left), longest);
}

std::string keptForRetryLine(RetryBackoff::Clock::duration wait) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(wait).count());
    return std::string("[Analytics][Tessavine] kept for retry in ") + seconds + " s";
}

std::string droppedAfterTriesLine(const std::string& eventName, int tries) {
    return "[Analytics][Tessavine] dropped after " + std::to_string(tries) + " tries: " + eventName;
}

}  // namespace VORA::Tracker
