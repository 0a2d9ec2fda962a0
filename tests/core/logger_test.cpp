/*
 * Checks what the logger hands to its output for ordinary, malformed and suppressed messages. Each
 * case sets a process-wide switch, starts a capture, logs one message and compares the captured
 * pieces with the expected list. A message passes when the switch is on or the call asks for it
 * regardless; text that isn't valid UTF-8 is still written, followed by a report and the line
 * feed.
 */
#include "vora/core/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using VORA::Core::Logger::Log;
using VORA::Core::Logger::LogSetting;
using Pieces = std::vector<std::string>;

// Has to be defined before kCases, which joins it into its strings while the file's globals are
// initialised in order.
const std::string kReport = "[Loogger] Exception Occur! : bad conversion";

struct LogCase {
    const char* name;
    bool coreLog;
    bool always;
    std::string message;
    // Empty when nothing may reach the output. A message with a NUL inside is expected only up to
    // that byte: ab, NUL, cd gives ab and a line feed.
    Pieces expected;
};

class LoggerSequence : public ::testing::TestWithParam<LogCase> {
protected:
    // The switch outlives the test object, so it is put back to off for the tests that follow.
    void TearDown() override { LogSetting::setUseVoraCoreLog(false); }
};

TEST_P(LoggerSequence, SinkReceivesThePiecesInOrder) {
    const LogCase& c = GetParam();
    LogSetting::setUseVoraCoreLog(c.coreLog);
    tessavine_test::LogCapture capture;
    if (c.always) {
        Log(c.message, true);
    } else {
        Log(c.message);
    }
    EXPECT_EQ(capture.pieces(), c.expected);
}

// Each line reaches the output in one piece, its line feed included, so that
// lines written by several threads at once never run into each other.
const LogCase kCases[] = {
    {"SwitchOffOneArgument", false, false, "hidden", {}},
    {"SwitchOffTwoArgumentFalse", false, false, "hidden", {}},
    {"SwitchOffButAlways", false, true, "shown", {"shown\n"}},
    {"SwitchOn", true, false, "[Analytics][Tessavine] send success.",
     {"[Analytics][Tessavine] send success.\n"}},
    {"EmptyMessage", true, false, "", {"\n"}},
    {"LoneFF", true, false, "a\xFF", {"a\xFF" + kReport + "\n"}},
    {"Overlong", true, false, "\xC0\xAF", {"\xC0\xAF" + kReport + "\n"}},
    {"EncodedSurrogate", true, false, "\xED\xA0\x80", {"\xED\xA0\x80" + kReport + "\n"}},
    {"CutOffSequence", true, false, "x\xE2\x82", {"x\xE2\x82" + kReport + "\n"}},
    {"AboveUnicode", true, false, "\xF4\x90\x80\x80", {"\xF4\x90\x80\x80" + kReport + "\n"}},
    {"EmbeddedNulEndsTheWidePiece", true, false, std::string("ab\0cd", 5), {"ab\n"}},
    {"EmbeddedNulEndsTheRawPiece", true, false, std::string("a\xFF\0cd", 5), {"a\xFF" + kReport + "\n"}},
    {"OutsideBasicPlane", true, false, "\xF0\x9F\x98\x80!", {"\xF0\x9F\x98\x80!\n"}},
    {"TwoAndThreeByteForms", true, false, "\xC3\xA9\xE2\x82\xAC", {"\xC3\xA9\xE2\x82\xAC\n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoggerSequence, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogSettingTest, SwitchIsSharedAcrossThreads) {
    LogSetting::setUseVoraCoreLog(true);
    bool seen = false;
    // The join comes before seen is read, so the thread's write to it is complete.
    std::thread([&] { seen = LogSetting::getUseVoraCoreLog(); }).join();
    EXPECT_TRUE(seen);
    LogSetting::setUseVoraCoreLog(false);
    EXPECT_FALSE(LogSetting::getUseVoraCoreLog());
}

}  // namespace
