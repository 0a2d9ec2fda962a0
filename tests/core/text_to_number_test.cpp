/*
 * Checks the two text-to-number conversions on tables of inputs: the value read from accepted
 * text, and the exception type and exact message for refused text. In the failure loops the line
 * after the call records a failure, so a conversion that returns instead of throwing is caught. An
 * exception of another type escapes the catch and fails the test too.
 */
#include "core/text_to_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using VORA::Core::textToFloat;
using VORA::Core::textToInt32;

struct IntCase {
    std::string text;
    std::int32_t value;
};

TEST(TextToInt32, ReadsLikeTheStandardConversion) {
    // Reading stops at the first character that cannot continue a decimal number, so "30abc" gives
    // 30 and "0x10" gives 0.
    const IntCase cases[] = {
        {"1", 1},          {"  \t-42", -42},           {"+7", 7},
        {"30abc", 30},     {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"0x10", 0},       {"007", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(textToInt32(c.text), c.value) << c.text;
}

TEST(TextToInt32, FailsWithTheSdkTexts) {
    for (const std::string text : {"", "x", "  ", "-", "+ 1"}) {
        try {
            textToInt32(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        }
    }
    // The first two lie one past each int32 limit; "99999999999" still fits in 64 bits and the
    // last does not.
    for (const std::string text : {"2147483648", "-2147483649", "99999999999", "99999999999999999999"}) {
        try {
            textToInt32(text);
            ADD_FAILURE() << text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi argument out of range");
        }
    }
}

TEST(TextToFloat, ReadsLikeTheStandardConversion) {
    EXPECT_EQ(textToFloat("4.99"), 4.99f);
    EXPECT_EQ(textToFloat(" 1.5kg"), 1.5f);
    EXPECT_EQ(textToFloat("-0.25"), -0.25f);
    EXPECT_EQ(textToFloat("1e3"), 1000.0f);
    EXPECT_TRUE(std::isinf(textToFloat("inf")));
}

TEST(TextToFloat, FailsWithTheSdkTexts) {
    for (const std::string text : {"", "abc", " ", "."}) {
        try {
            textToFloat(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stof argument");
        }
    }
    // 1e39 fits a double but exceeds float's maximum of about 3.4e38.
    for (const std::string text : {"1e39", "-1e39"}) {
        try {
            textToFloat(text);
            ADD_FAILURE() << text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stof argument out of range");
        }
    }
}

}  // namespace
