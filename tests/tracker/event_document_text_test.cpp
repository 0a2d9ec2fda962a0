// The worker splices a queued event's attribute texts into its request; the
// document must be byte for byte the one built from the attribute values.
#include "tracker/event_document_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include <memory>
#include <string>

#include "core/json_value.h"
#include "tests/support/environment.h"
#include "tracker/queued_event.h"
#include "tracker/tessavine_send_event.h"
#include "vora/platform/misc.h"
#include "tools/loopback/loopback_http_server.h"

namespace {

using VORA::Core::JsonValue;

// Checks the request body spliced from stored attribute texts against the body built from values.
// The first test makes a loopback server the HTTP proxy, sends each case once from values and once
// as a queued event, and compares both bodies with eventDocumentText. The other two need no
// server: one passes extra attributes in an order the library would not print, the other compares
// with literal bytes. A null case text becomes a default JsonValue, meaning no attributes.
JsonValue valueOf(const char* text) { return text ? JsonValue::parseElement(text) : JsonValue(); }

// A context with a text to escape in every kind of member.
VORA::Tracker::TessavineContext documentContext() {
    VORA::Tracker::TessavineContext context;
    // The first two bytes are one UTF-8 letter, which goes out unchanged, while the double quotes
    // gain a backslash.
    context.did = "\xC5\x81ucja's \"device\"";
    context.appId = "app";
    context.appVersion = "1.2";
    // The zone has no member in the expected document of the last test.
    context.zoneType = 1;
    context.analyticsId = "an";
    context.serverId = "srv\n1";
    context.voraCountry = "KR";
    context.deviceUUID = "9e27225e-9ed5-3302-8135-e2919391b88c";
    context.externalUserID = "u-1";
    context.launchPlatform = "steam";
    return context;
}

TEST(EventDocumentText, IsTheDocumentBuiltFromTheValues) {
    struct Case {
        const char* name;
        const char* eventName;
        const char* custom;  // JSON text, or null for none
        const char* extra;
    };
    // Members of the goal are sorted by name, and extra ones are merged among the event's own:
    // "cat", "category", "cb", "customAttributes", "cz". An extra member of the same name replaces
    // the event's, and extra attributes that are not an object add nothing. The braces and
    // brackets inside texts, as in {"x":"}"}, must not be taken for structure when members are cut
    // out of the stored text.
    const Case cases[] = {
        {"no attributes", "e", nullptr, nullptr},
        {"object", "level_up", R"({"b":[1,2.5,-0.0,1e300],"a":{"z":null,"y":true}})", nullptr},
        {"array", "e", R"([{"k":"v"},[],{}])", nullptr},
        {"text", "e", R"("x \" \\ \u0001 é 😀")", nullptr},
        {"number", "e", "12", nullptr},
        {"flag", "e", "false", nullptr},
        {"extra members", "e", R"({"k":1})", R"({"partner":"store","channel":"main"})"},
        {"extra wins", "e", R"({"k":1})", R"({"category":"other","customAttributes":[2],"Zed":1,"é":2})"},
        {"extra array ignored", "e", nullptr, R"([1,2])"},
        {"extra text ignored", "e", R"({"k":1})", R"("s")"},
        {"extra empty object", "e", nullptr, "{}"},
        {"names to escape", "quote\" and \\ and \u00e9", nullptr, R"({"a\"b":"\u007f","\t":0})"},
        {"extra around the own members", "e", R"({"k":1})", R"({"a":0,"cat":1,"cb":[{"x":"}"}],"cz":3,"d":4})"},
        {"extra category alone", "e", nullptr, R"({"category":"x"})"},
        {"extra customAttributes, none of the event's", "e", nullptr, R"({"customAttributes":1,"z":2})"},
        {"extra empty name", "e", "1", R"({"":0,"z":"]"})"},
        // Unescaped, 'custom"' sorts before "customAttributes"; as printed
        // ('custom\"') it would sort after it.
        {"extra name sorting by its unescaped bytes", "e", "1", R"({"custom\"":1,"custom\u0001":2})"},
        {"many extra members", "e", "1",
         R"({"a0":0,"a1":1,"a2":2,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8,"a9":9,"b0":0,"b1":1,"b2":2,"b3":3,)"
         R"("b4":4,"b5":5,"b6":6,"b7":7,"category":"x","cz":1,"d\n":[2],"e":{}})"},
    };
    tessavine_loopback::LoopbackHttpServer server;
    // Set before the first send, so that the requests end up at the loopback server, where their
    // bodies can be read.
    tessavine_test::setEnvironment("http_proxy", "http://127.0.0.1:" + std::to_string(server.port()));
    const VORA::Tracker::TessavineContext context = documentContext();
    const auto shared = std::make_shared<const VORA::Tracker::TessavineContext>(context);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VORA::Tracker::TessavineSendEvent(shared).send(c.eventName, valueOf(c.custom), valueOf(c.extra));
        const std::size_t sent = server.requestCount();
        // Each case makes two requests, so the count is odd after the first of them: 1, then 3,
        // then 5. An even count means a request is missing or extra, and back() would belong to
        // another send.
        ASSERT_EQ(sent % 2, 1u);
        const std::string built = server.requests().back().body;
        // Turns the values into the texts a queued event stores. The time stamp 1 does not reach
        // the document.
        const auto queued = VORA::Tracker::makeQueuedEvent(1, c.eventName, valueOf(c.custom), valueOf(c.extra));
        EXPECT_EQ(VORA::Tracker::eventDocumentText(context, queued), built);
        VORA::Tracker::TessavineSendEvent(shared).send(queued);
        // Without this wait back() could still be the first request of the case, and the
        // comparison would pass on the wrong body.
        ASSERT_TRUE(server.waitForRequests(sent + 1, std::chrono::seconds(5)));
        EXPECT_EQ(server.requests().back().body, built);
    }
    tessavine_test::setEnvironment("http_proxy", std::nullopt);
}

// Extra goal attributes not in the order the library prints them (a text put
// together by hand): read as values, so the last of repeated names wins.
TEST(EventDocumentText, ExtraAttributesInAnotherOrderAreMergedAsValues) {
    // The first text is out of order, the second repeats a name and must give "a":2, and the third
    // has "a" after "category", so the disorder shows only at the end.
    const char* texts[] = {R"({"z":1,"a":2})", R"({"a":1,"a":2})", R"({"b":1,"category":"x","a":3})"};
    VORA::Tracker::TessavineContext context;
    context.appId = "app";
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Filled member by member, because makeQueuedEvent would print the attributes in sorted
        // order and hide the case under test.
        VORA::Tracker::QueuedEvent handMade;
        handMade.eventName = "e";
        handMade.customAttributes = R"({"k":1})";
        handMade.extraGoalAttributes = text;
        const auto printed = VORA::Tracker::makeQueuedEvent(0, "e", valueOf(R"({"k":1})"), valueOf(text));
        // Proves that the text really differs from the printed form; if it did not, the next check
        // would compare two equal inputs.
        EXPECT_NE(printed.extraGoalAttributes, text);
        EXPECT_EQ(VORA::Tracker::eventDocumentText(context, handMade),
                  VORA::Tracker::eventDocumentText(context, printed));
    }
}

// The bytes the server has always received, for a context and events that
// exercise every piece of the document ("OS" stands for the system's version).
TEST(EventDocumentText, KeepsTheBytesTheServerHasAlwaysReceived) {
    struct Case {
        const char* name;
        const char* eventName;
        const char* custom;  // JSON text, or null for none
        const char* extra;
        const char* goal;    // the expected goal
    };
    // The expected goals are written out, so a change made alike to both ways of building the
    // document still fails here. Custom attributes of null are left out just like none at all. In
    // the last row the tab and the quote are escaped, while byte 7f and the accented letter go out
    // as they are.
    const Case cases[] = {
        {"no attributes", "e", nullptr, nullptr, R"({"category":"e"})"},
        {"custom only", "level_up", R"({"b":[1,2.5],"a":"x"})", nullptr,
         R"({"category":"level_up","customAttributes":{"a":"x","b":[1,2.5]}})"},
        {"extra around the own members", "e", "1", R"({"a":0,"cat":1,"cz":3,"d":4})",
         R"({"a":0,"cat":1,"category":"e","customAttributes":1,"cz":3,"d":4})"},
        {"extra wins", "e", "1", R"({"category":"other","customAttributes":[2]})",
         R"({"category":"other","customAttributes":[2]})"},
        {"extra not an object", "e", "null", R"([1])", R"({"category":"e"})"},
        {"names to escape", "q\"\\\t\u00e9", nullptr, R"({"a\"b":"\u007f","\t":0})",
         "{\"\\t\":0,\"a\\\"b\":\"\x7f\",\"category\":\"q\\\"\\\\\\t\xC3\xA9\"}"},
    };
    const VORA::Tracker::TessavineContext context = documentContext();
    // The version depends on the machine, so it is read at run time and escaped as the document
    // escapes it.
    std::string os;
    JsonValue::appendEscaped(os, VORA::Platform::Misc::getOsVersion());
    const std::string head =
        "{\"appid\":\"app\",\"body_data\":{\"app\":{\"packageName\":\"app\",\"version\":\"1.2\"},"
        "\"device\":{\"alias\":{\"analyticsId\":\"an\",\"appId\":\"app\",\"did\":\"\xC5\x81ucja's \\\"device\\\"\","
        "\"serverId\":\"srv\\n1\",\"voraCountry\":\"KR\"},\"deviceUUID\":\"9e27225e-9ed5-3302-8135-e2919391b88c\","
        "\"osName\":\"Windows\",\"osVersion\":\"" + os + "\",\"platform\":\"steam\"},\"eventData\":{\"goal\":";
    // Closes eventData, adds the user, then closes the user, body_data and the document.
    const std::string tail = "},\"user\":{\"externalUserID\":\"u-1\"}}}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto queued = VORA::Tracker::makeQueuedEvent(1, c.eventName, valueOf(c.custom), valueOf(c.extra));
        EXPECT_EQ(VORA::Tracker::eventDocumentText(context, queued), head + c.goal + tail);
    }
}

}  // namespace
