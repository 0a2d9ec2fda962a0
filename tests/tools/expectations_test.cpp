// The check mode's comparison of a session with its expectation, and the
// answer plan that rehearses failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/receiver/answer_plan.h"
#include "tools/receiver/expectations.h"

namespace {

using nlohmann::json;
using tessavine_receiver::AnswerPlan;
using tessavine_receiver::Arrival;
using tessavine_receiver::compareSession;
using tessavine_receiver::parseExpectations;

// Builds only the members the comparison reads: the app id, the goal and the account. The event
// name is written into the goal last, so it wins over a category passed in. A goal given as {}
// arrives as JSON null, and the assignment by key turns it into an object.
Arrival arrival(const std::string& event, json goal = json::object(), int status = 200,
                const std::string& zone = "sandbox", std::string account = "player-42") {
    goal["category"] = event;
    json document = {{"appid", "com.example.skyforge"},
                     {"body_data", {{"eventData", {{"goal", goal}}}, {"user", {{"externalUserID", account}}}}}};
    // The status is the answer the request was given, and the findings start empty. Cases that
    // need a finding or a failed answer change a copy afterwards.
    return {zone, event, status, document, {}};
}

// Puts the report into one string, so a failed comparison shows a line-by-line difference instead
// of two long vectors.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(Expectations, SessionsAreComparedWithTheirExpectation) {
    const std::string expectation =
        "# first session\n"
        "{\"event\":\"game_launched\",\"zone\":\"sandbox\"}\n"
        "\n"
        "{\"event\":\"tutorial_step\",\"members\":{\"customAttributes.step\":1}}\n"
        "{\"event\":\"tutorial_step\",\"members\":{\"customAttributes.step\":2}}\n"
        "{\"event\":\"level_up\",\"members\":{\"body_data.user.externalUserID\":\"player-42\"}}\n"
        "{\"event\":\"purchase\",\"anyOrder\":true,\"status\":200}\n";
    const auto expected = parseExpectations(expectation);
    ASSERT_EQ(expected.size(), 5u);
    // Index 1 is the second event, and its line is 4 because a comment and a blank line come
    // before it. Counting only events would give 2.
    EXPECT_EQ(expected[1].line, 4);

    const Arrival launched = arrival("game_launched");
    const Arrival step1 = arrival("tutorial_step", {{"customAttributes", {{"step", 1}}}});
    const Arrival step2 = arrival("tutorial_step", {{"customAttributes", {{"step", 2}}}});
    const Arrival level = arrival("level_up");
    const Arrival buy = arrival("purchase");

    struct Case {
        const char* name;
        std::vector<Arrival> arrived;
        bool matches;
        std::vector<std::string> report;  // without the summary line when it matches
    };
    Arrival noAccount = arrival("level_up", json::object(), 200, "sandbox", "");
    Arrival withFinding = level;
    withFinding.findings = {"level_up: body_data.user.externalUserID is empty on an event sent after a sign-in"};
    // Only the purchase line asks for a status, so this 500 makes it differ. The same status on
    // another event of this expectation would not be compared.
    Arrival failed = buy;
    failed.status = 500;
    // In the summaries, as expected + differ + missing + out of order adds up to the expected
    // count, and with unexpected in place of missing it adds up to the arrived count. For the
    // third case that is 4 + 0 + 1 + 0 = 5 and 4 + 0 + 0 + 1 = 5. A wrong zone means no pairing at
    // all, hence one missing and one unexpected, while wrong members or status still pair and are
    // listed as differences. Findings are counted separately and fail the session even when all
    // five events are as expected.
    const std::vector<Case> cases = {
        {"all in order", {launched, step1, step2, level, buy}, true,
         {"the session matches the expectation: 5 events, in order, no findings"}},
        {"a purchase that overtook a queued event", {launched, step1, buy, step2, level}, true,
         {"the session matches the expectation: 5 events, in order, no findings"}},
        {"one missing, one unexpected", {launched, step1, level, buy, arrival("session_end")}, false,
         {"the session does not match the expectation:",
          "  ok           #1   sandbox  game_launched  (line 2)",
          "  ok           #2   sandbox  tutorial_step  (line 4)",
          "  missing           *        tutorial_step  (line 5)",
          "  ok           #3   sandbox  level_up  (line 6)",
          "  ok           #4   sandbox  purchase  (line 7)",
          "  unexpected   #5   sandbox  session_end",
          "5 expected, 5 arrived: 4 as expected, 0 differ, 1 missing, 0 out of order, 1 unexpected, 0 findings"}},
        {"members, status and zone differ", {arrival("game_launched", {}, 200, "live"), step2, step1, noAccount, failed},
         false,
         {"the session does not match the expectation:",
          "  unexpected   #1   live     game_launched",
          "  missing           sandbox  game_launched  (line 2)",
          "  differs      #2   sandbox  tutorial_step  (line 4)",
          "                     customAttributes.step is 2, expected 1",
          "  differs      #3   sandbox  tutorial_step  (line 5)",
          "                     customAttributes.step is 1, expected 2",
          "  differs      #4   sandbox  level_up  (line 6)",
          "                     body_data.user.externalUserID is \"\", expected \"player-42\"",
          "  differs      #5   sandbox  purchase  (line 7)",
          "                     status 500, expected 200",
          "5 expected, 5 arrived: 0 as expected, 4 differ, 1 missing, 0 out of order, 1 unexpected, 0 findings"}},
        {"out of order", {step1, step2, launched, level, buy}, false,
         {"the session does not match the expectation:",
          "  ok           #1   sandbox  tutorial_step  (line 4)",
          "  ok           #2   sandbox  tutorial_step  (line 5)",
          "  out of order #3   sandbox  game_launched  (line 2)",
          "  ok           #4   sandbox  level_up  (line 6)",
          "  ok           #5   sandbox  purchase  (line 7)",
          "5 expected, 5 arrived: 4 as expected, 0 differ, 0 missing, 1 out of order, 0 unexpected, 0 findings"}},
        {"findings fail a session that has every event", {launched, step1, step2, withFinding, buy}, false,
         {"the session does not match the expectation:",
          "  ok           #1   sandbox  game_launched  (line 2)",
          "  ok           #2   sandbox  tutorial_step  (line 4)",
          "  ok           #3   sandbox  tutorial_step  (line 5)",
          "  ok           #4   sandbox  level_up  (line 6)",
          "  ok           #5   sandbox  purchase  (line 7)",
          "  finding      #4   sandbox  level_up: body_data.user.externalUserID is empty on an event sent after a "
          "sign-in",
          "5 expected, 5 arrived: 5 as expected, 0 differ, 0 missing, 0 out of order, 0 unexpected, 1 findings"}},
        {"nothing arrived", {}, false,
         {"the session does not match the expectation:",
          "  missing           sandbox  game_launched  (line 2)",
          "  missing           *        tutorial_step  (line 4)",
          "  missing           *        tutorial_step  (line 5)",
          "  missing           *        level_up  (line 6)",
          "  missing           *        purchase  (line 7)",
          "5 expected, 0 arrived: 0 as expected, 0 differ, 5 missing, 0 out of order, 0 unexpected, 0 findings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = compareSession(expected, c.arrived);
        EXPECT_EQ(verdict.matches, c.matches);
        // The text is compared in full, including the column widths and the "#" numbers, which
        // count arrivals from 1. A change in the report's layout therefore has to be made in this
        // table too.
        EXPECT_EQ(joined(verdict.lines), joined(c.report));
    }
}

TEST(Expectations, MemberPathsReachTheDocumentTheGoalAndArrays) {
    // Three ways to write a path: dotted names start at the goal, names that begin with a
    // top-level member such as appid start at the document, and a leading slash makes it a JSON
    // pointer used as it stands. The last is how a name with a dot in it, "odd.name", can be
    // reached.
    const auto expected = parseExpectations(
        R"({"event":"buy","members":{"semanticAttributes.products[0].productID":"gem","appid":"com.example.skyforge",)"
        R"("/body_data/eventData/goal/odd.name":true}})");
    ASSERT_EQ(expected.size(), 1u);
    std::vector<std::string> pointers;
    for (const auto& member : expected[0].members) pointers.push_back(member.pointer.to_string());
    // The order is that of the sorted keys, not of the text, because a json object keeps its
    // members sorted: "/" comes before "a", and "a" before "s".
    EXPECT_EQ(pointers, (std::vector<std::string>{"/body_data/eventData/goal/odd.name", "/appid",
                                                  "/body_data/eventData/goal/semanticAttributes/products/0/productID"}));
    json goal = {{"semanticAttributes", {{"products", {{{"productID", "gem"}}}}}}, {"odd.name", true}};
    EXPECT_TRUE(compareSession(expected, {arrival("buy", goal)}).matches);
    // With the array empty, index 0 does not exist, and the report says "is missing" instead of
    // showing a value. It repeats the path as the expectation wrote it, not the pointer made from
    // it. Entry 2 is the detail line, after the heading and the "differs" line.
    goal["semanticAttributes"]["products"] = json::array();
    EXPECT_EQ(compareSession(expected, {arrival("buy", goal)}).lines.at(2),
              "                     semanticAttributes.products[0].productID is missing, expected \"gem\"");
}

TEST(Expectations, MalformedLinesNameTheirLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The large statuses would pass if they were cut to 32 bits before the range check: 4294967496
    // is 2^32 + 200 and -4294966796 is -2^32 + 500. 18446744073709551615 is the largest unsigned
    // 64-bit value and must be printed as such, not as -1. 99 and 600 lie just outside the range.
    // For a trailing comma the column is that of the comma itself, counted from 1: 26 in the first
    // such line.
    const std::vector<Case> cases = {
        {"\n{\"zone\":\"sandbox\"}", "line 2: \"event\" is missing"},
        {"{\"event\":\"a\"}\nnot json",
         "line 2: not JSON: column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {"[{\"event\":\"a\"}]", "line 1: not a JSON object"},
        {"{\"event\":\"a\",\"status\":200,}", "line 1: not JSON: column 26: a trailing comma before '}'"},
        {"{\"event\":\"a\",\"members\":{\"x\":[1, 2 , ]}}", "line 1: not JSON: column 35: a trailing comma before ']'"},
        {"{\"event\":\"a\",\"status\":4294967496}",
         "line 1: \"status\" 4294967496 is not an HTTP status (100 to 599)"},
        {"{\"event\":\"a\",\"status\":-4294966796}",
         "line 1: \"status\" -4294966796 is not an HTTP status (100 to 599)"},
        {"{\"event\":\"a\",\"status\":18446744073709551615}",
         "line 1: \"status\" 18446744073709551615 is not an HTTP status (100 to 599)"},
        {"{\"event\":\"a\",\"status\":99}", "line 1: \"status\" 99 is not an HTTP status (100 to 599)"},
        {"{\"event\":\"a\",\"status\":600}", "line 1: \"status\" 600 is not an HTTP status (100 to 599)"},
        {"{\"event\":\"a\",\"zones\":\"x\"}", "line 1: unknown key \"zones\" (event, zone, status, anyOrder, members)"},
        {"{\"event\":\"a\",\"status\":\"500\"}", "line 1: \"status\" must be an integer"},
        {"{\"event\":\"a\",\"members\":{\"a..b\":1}}", "line 1: an empty name in member path \"a..b\""},
        {"{\"event\":\"a\",\"members\":{\"a[x]\":1}}", "line 1: a bad array index in member path \"a[x]\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseExpectations(c.text);
            // Reached only when nothing was thrown. It records the failure without ending the
            // test, so the remaining cases still run. The parser's own exception type is not a
            // std::runtime_error, so an error that was not turned into a line message would not be
            // caught below.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(Expectations, ALineNestedDeeperThanTheParserTakesIsRefused) {
    // 257 arrays exceed the limit even without the two objects around them. The much larger depth
    // checks that such a line is refused with the same message.
    for (const std::size_t depth : {257u, 100000u}) {
        SCOPED_TRACE(depth);
        const std::string members = "{\"event\":\"a\",\"members\":{\"x\":" + std::string(depth, '[') +
                                    std::string(depth, ']') + "}}";
        try {
            parseExpectations(members);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "line 1: nested deeper than 256 levels");
        }
    }
    // Up to the limit, and brackets inside strings, are fine.
    const std::string deepest = "{\"event\":\"a\",\"members\":{\"x\":" + std::string(254, '[') +
                                std::string(254, ']') + ",\"y\":\"" + std::string(300, '{') + "\"}}";
    EXPECT_EQ(parseExpectations(deepest).size(), 1u);
}

TEST(Expectations, APurchasePriceComparesAsTheFloatItIsSentAs) {
    // 2.990000009536743 is 2.99 stored as a float and widened to double, and 8.970000267028809 is
    // the same for 8.97. ratio holds the same number as price but is not a purchase amount, so it
    // shows where the float rule ends.
    json goal = {{"semanticAttributes",
                  {{"products", {{{"price", 2.990000009536743}, {"quantity", 3}}}}, {"value", 8.970000267028809}}},
                 {"customAttributes", {{"ratio", 2.990000009536743}}}};
    const std::vector<Arrival> arrived = {arrival("purchase", goal)};
    struct Case {
        const char* members;
        bool matches;
    };
    // An expected 2.99 narrows to the same float as the price that was sent, while 2.98 does not,
    // and the string "2.99" is another type. The quantity must compare exactly: as a float,
    // 3.0000001 would round to 3 and match.
    const std::vector<Case> cases = {
        {R"({"semanticAttributes.products[0].price":2.99})", true},
        {R"({"semanticAttributes.products[0].price":2.990000009536743})", true},
        {R"({"/body_data/eventData/goal/semanticAttributes/products/0/price":2.99})", true},
        {R"({"semanticAttributes.value":8.97})", true},
        {R"({"semanticAttributes.products[0].price":2.98})", false},
        {R"({"semanticAttributes.products[0].price":"2.99"})", false},
        {R"({"semanticAttributes.products[0].quantity":3.0000001})", false},
        // Only the members sent as floats: any other number compares exactly.
        {R"({"customAttributes.ratio":2.99})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const auto expected = parseExpectations(std::string(R"({"event":"purchase","members":)") + c.members + "}");
        EXPECT_EQ(compareSession(expected, arrived).matches, c.matches) << joined(compareSession(expected, arrived).lines);
    }
}

TEST(AnswerPlan, StatusesPerZoneAndTheFirstN) {
    // A zone's own rule replaces the general one of the same kind only. The sandbox has its own
    // lasting status but takes the general first two, giving 429, 429, 500; live has its own first
    // answer but takes the general status, giving 408, 503, 503.
    AnswerPlan plan;
    std::string error;
    ASSERT_TRUE(plan.addStatus("503", error)) << error;
    ASSERT_TRUE(plan.addStatus("sandbox=500", error)) << error;
    ASSERT_TRUE(plan.addFirst("2:429", error)) << error;
    ASSERT_TRUE(plan.addFirst("live=1:408", error)) << error;
    std::vector<int> sandbox;
    std::vector<int> live;
    std::vector<int> test;
    // The zones are asked in turn to show that each counts its own requests. With one shared
    // count, the two 429 answers would be used up before the test zone had its second.
    for (int i = 0; i < 3; ++i) {
        sandbox.push_back(plan.next("sandbox"));
        live.push_back(plan.next("live"));
        test.push_back(plan.next("test"));
    }
    EXPECT_EQ(sandbox, (std::vector<int>{429, 429, 500}));
    EXPECT_EQ(live, (std::vector<int>{408, 503, 503}));
    EXPECT_EQ(test, (std::vector<int>{429, 429, 503}));
    // The description comes after the first answers were used up and still gives the configured
    // counts. Each named zone is printed with the rules it inherits, and the test zone is left out
    // because it has none of its own.
    EXPECT_EQ(plan.describe(),
              "answers: every zone the first 2 with 429, then 503; live the first 1 with 408, then 503; "
              "sandbox the first 2 with 429, then 500");

    AnswerPlan plain;
    EXPECT_EQ(plain.next("sandbox"), 200);
    EXPECT_EQ(plain.describe(), "");
    // A misspelt or empty zone, a status outside 100 to 599 and trailing characters are refused by
    // the return value, not by an exception.
    for (const char* bad : {"sanbox=500", "99", "600", "500x", "=500"}) {
        EXPECT_FALSE(plain.addStatus(bad, error)) << bad;
    }
    // A first-N rule needs both a count of at least 1 and a status, so a bare "500" and "0:500"
    // are refused, as is an unknown zone.
    for (const char* bad : {"500", "0:500", "2:", "2:700", "x:500", "moon=2:500"}) {
        EXPECT_FALSE(plain.addFirst(bad, error)) << bad;
    }
}

}  // namespace
