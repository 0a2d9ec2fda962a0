// The deferral settings as InitTracker hands them over, and the lane rule.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tracker/defer_config.h"
#include "vora/core/logger.h"

namespace {

using VORA::Tracker::DeferConfig;
using VORA::Tracker::DeferGate;
using VORA::Tracker::DeferScopeMode;
using Settings = std::map<std::string, std::string>;
using Names = std::vector<std::string>;

// Feeds tables of inputs to two functions and compares what comes back. A ParseCase row holds a
// settings map together with the config fields and log lines that parseDeferConfig must produce
// from it, and the fixture captures the log while the parser runs. LaneCase rows call isDeferred
// with hand-made arguments instead of a parsed config, so the lane rule is tested apart from the
// parser.
struct ParseCase {
    const char* name;
    Settings settings;
    DeferGate gate;
    DeferScopeMode scope;
    Names eventList;
    int sendTimeout;
    int queueMax;
    Names log;
};

class DeferSettings : public ::testing::TestWithParam<ParseCase> {
protected:
    // The switch is static and outlives the fixture, so TearDown turns it off again for the tests
    // that follow.
    void SetUp() override { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true); }
    void TearDown() override { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false); }
    tessavine_test::LogCapture log;
};

TEST_P(DeferSettings, AreReadWithTheirDefaultsCapsAndMessages) {
    const ParseCase& c = GetParam();
    const DeferConfig config = VORA::Tracker::parseDeferConfig(c.settings);
    EXPECT_EQ(config.gate, c.gate);
    EXPECT_EQ(config.scope, c.scope);
    EXPECT_EQ(config.eventList, c.eventList);
    EXPECT_EQ(config.sendTimeout, c.sendTimeout);
    EXPECT_EQ(config.queueMax, c.queueMax);
    // Rows with an empty log expect silence: an unknown gate or scope text falls back to its
    // default without a message.
    EXPECT_EQ(log.lines(), c.log);
}

using namespace VORA::Tracker;

// -1 stands for a number that is absent or cannot be converted. Limits cut from above only: 90000
// becomes 86400 and 5000 becomes 1000, while -5 stays. stoi skips leading blanks and stops at the
// first non-digit, so " 30abc" gives 30. List pieces are trimmed and upper-cased, and empty ones
// stay, so " purchase, Level_Up,," gives four; gate texts are not trimmed, so " SIGNIN" is
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeferSettings,
    ::testing::Values(
        ParseCase{"None", {}, INIT, NONE, {}, -1, -1, {}},
        ParseCase{"OtherKeysIgnored", {{"deferScope", "ALL"}, {"Other", "1"}}, INIT, NONE, {}, -1, -1, {}},
        ParseCase{"LowerAndMixedCase", {{"DeferSendUntilGate", "signin"}, {"DeferScope", "aLl"}},
                  SIGNIN, ALL, {}, -1, -1, {}},
        ParseCase{"UnknownTextsKeepDefaults",
                  {{"DeferSendUntilGate", " SIGNIN"}, {"DeferScope", "EVERYTHING"}},
                  INIT, NONE, {}, -1, -1, {}},
        ParseCase{"IncludeListWithEmptyPieces",
                  {{"DeferScope", "include"}, {"DeferEventList", " purchase, Level_Up,,"}},
                  INIT, INCLUDE, {"PURCHASE", "LEVEL_UP", "", ""}, -1, -1, {}},
        ParseCase{"EmptyListIsOneEmptyPiece", {{"DeferScope", "INCLUDE"}, {"DeferEventList", ""}},
                  INIT, INCLUDE, {""}, -1, -1, {}},
        ParseCase{"ListIgnoredUnderAll", {{"DeferScope", "ALL"}, {"DeferEventList", "a,b"}},
                  INIT, ALL, {}, -1, -1, {}},
        ParseCase{"ListIgnoredWithoutScope", {{"DeferEventList", "a,b"}}, INIT, NONE, {}, -1, -1, {}},
        ParseCase{"NumbersCapped", {{"DeferSendTimeout", "90000"}, {"DeferQueueMax", "5000"}},
                  INIT, NONE, {}, 86400, 1000, {}},
        ParseCase{"NegativeAndTrailingText", {{"DeferSendTimeout", "-5"}, {"DeferQueueMax", " 30abc"}},
                  INIT, NONE, {}, -5, 30, {}},
        ParseCase{"ZeroQueueMax", {{"DeferQueueMax", "0"}}, INIT, NONE, {}, -1, 0, {}},
        ParseCase{"UnconvertibleNumbersLogged",
                  {{"DeferSendTimeout", "soon"}, {"DeferQueueMax", "99999999999"}},
                  INIT, NONE, {}, -1, -1,
                  {"DeferSendTimeout parsing error: invalid stoi argument (value: soon)",
                   "DeferQueueMax parsing error: stoi argument out of range (value: 99999999999)"}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct LaneCase {
    const char* event;
    bool gateOpen;
    DeferScopeMode scope;
    Names eventList;
    bool deferred;
};

TEST(LaneRule, PicksTheDeferredLaneOnlyBehindAClosedGate) {
    // Names are upper-cased before the comparison and must match a whole entry: "Purchase" finds
    // "PURCHASE", "purchase2" does not. The list counts under INCLUDE only, and an empty name is
    // held only if the list has an empty piece.
    const std::vector<LaneCase> cases = {
        {"x", true, ALL, {}, false},
        {"x", false, ALL, {}, true},
        {"x", false, NONE, {"X"}, false},
        {"Purchase", false, INCLUDE, {"PURCHASE", "LEVEL_UP"}, true},
        {"purchase2", false, INCLUDE, {"PURCHASE"}, false},
        {"purchase", true, INCLUDE, {"PURCHASE"}, false},
        {"", false, INCLUDE, {"A", ""}, true},
        {"", false, INCLUDE, {"A"}, false},
    };
    for (const LaneCase& c : cases) {
        EXPECT_EQ(isDeferred(c.event, c.gateOpen, c.scope, c.eventList), c.deferred)
            << c.event << " open=" << c.gateOpen << " scope=" << c.scope;
    }
}

}  // namespace
