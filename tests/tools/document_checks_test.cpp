// The receiver's checks, one table of documents against the findings they
// must give. The documents start from the ones the plug-in sends (an
// ordinary event and a purchase) and are changed by JSON patches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/receiver/document_checks.h"

namespace {

using nlohmann::json;
using tessavine_receiver::deviceUuidOf;
using tessavine_receiver::DocumentChecks;
using tessavine_receiver::Severity;

// Default path of each Sent. The expected findings spell the same path out as text, so a change
// here has to be made in those strings too.
const char kPath[] = "/attribution/tessavine";

// The base document, which must give no finding by itself, so that what a case reports comes from
// its own patch. The deviceUUID is the one that belongs to did "abc": a case that changes did
// alone gets a finding for the mismatch. The name lands in goal.category, with which the findings
// of a readable document begin.
json ordinary(const std::string& name = "level_up") {
    return json::parse(R"({"appid":"com.example.skyforge","body_data":{
        "app":{"packageName":"com.example.skyforge","version":"1.4.0"},
        "device":{"alias":{"analyticsId":"analytics-7","appId":"com.example.skyforge","did":"abc",
                           "serverId":"eu-west-1","voraCountry":"DE"},
                  "deviceUUID":"9e27225e-9ed5-3302-8135-e2919391b88c","osName":"Windows",
                  "osVersion":"6.1.0.18","platform":"steam"},
        "eventData":{"goal":{"category":"level_up","customAttributes":{"level":2},"questId":"q-17"}},
        "user":{"externalUserID":"player-42"}}})")
        .patch(json::array({{{"op", "replace"}, {"path", "/body_data/eventData/goal/category"}, {"value", name}}}));
}

// A purchase that gives no finding either. Its value is price times quantity: 3 ×
// 4.989999771118164 = 14.969999313354492, where the price is 4.99 held as a float and widened to
// double.
json purchase() {
    json document = ordinary("tessavine.ecommerce.order.completed");
    // The whole goal is replaced, not merged: the customAttributes and questId of the ordinary
    // event must go, since a purchase may not carry extra goal members. That is why the category
    // has to be given again.
    document["body_data"]["eventData"]["goal"] = json::parse(R"({"category":"tessavine.ecommerce.order.completed",
        "semanticAttributes":{"currency":"EUR","inAppPurchased":true,
            "products":[{"currency":"EUR","name":"Small gem pack","price":4.989999771118164,
                         "productID":"gem_pack_small","quantity":3}],
            "totalQuantity":3,"transactionID":"order-1001","value":14.969999313354492}})");
    return document;
}

// One JSON Patch operation. Leaving out the value for "add" or "replace" writes a JSON null, not
// an empty string.
json op(const char* kind, const std::string& path, json value = nullptr) {
    // Becomes an object, not an array of arrays: the JSON library reads a braced list of pairs
    // that each start with a string as members.
    json patch = {{"op", kind}, {"path", path}};
    // Compared as std::string because `kind` is a pointer, and == on two pointers would compare
    // addresses instead of text. A "remove" carries no value.
    if (std::string(kind) != "remove") patch["value"] = std::move(value);
    return patch;
}

// An aggregate filled by position, so the order of the fields matters to the cases below:
// Sent{body, "sandbox", "GET"} changes only the method, and Sent{body} is a well-formed POST to
// the sandbox zone.
struct Sent {
    std::string body;             // the request body
    std::string zone = "sandbox";
    std::string method = "POST";
    std::string path = kPath;
};

Sent send(const json& document) { return Sent{document.dump()}; }
// Applies the operations in order to a copy of the document. A "replace" or "remove" whose path
// does not exist throws, so a mistyped path fails the test instead of sending an unchanged
// document.
Sent send(json document, std::vector<json> patch) { return Sent{document.patch(json(patch)).dump()}; }

// An array holding `levels` arrays inside each other.
json deep(int levels) {
    // The innermost array already counts as a level, so deep(n) is n + 1 levels of brackets:
    // deep(0) is [] and deep(1) is [[]].
    json value = json::array();
    // json::array makes the wrapping explicit, since plain braces around a single json value can
    // be taken as a copy of it. The move keeps each round from copying the nest built so far.
    for (int i = 0; i < levels; ++i) value = json::array({std::move(value)});
    return value;
}

// One row of the table. The findings of the requests in `before` are not compared; they only bring
// the receiver into the state that `request` meets.
struct Case {
    const char* name;
    std::vector<Sent> before;  // earlier requests of the same receiver
    Sent request;
    // The complete list in order: a finding too many, too few or out of place fails the case.
    std::vector<std::string> findings;  // of `request`, as printed, wire ones marked "wire: "
};

// Turns findings into text that a case can list, keeping their order. The severity is not part of
// line(), so it is put in front here; otherwise a case could not tell a broken wire format from a
// mistake in how the plug-in was used.
std::vector<std::string> lines(const tessavine_receiver::Inspection& inspection) {
    std::vector<std::string> out;
    for (const auto& finding : inspection.findings) {
        out.push_back((finding.severity == Severity::Wire ? "wire: " : "") + finding.line());
    }
    return out;
}

// The expected UUID is the constant in ordinary(), which ties the base document to the function.
// The 3 that opens its third group is the version digit of MD5 name-based UUIDs. An empty did has
// no UUID and throws.
TEST(DocumentChecks, DeviceUuidIsTheNameBasedUuidOfDid) {
    EXPECT_EQ(deviceUuidOf("abc"), "9e27225e-9ed5-3302-8135-e2919391b88c");
    EXPECT_THROW(deviceUuidOf(""), std::invalid_argument);
}

TEST(DocumentChecks, DocumentsGiveTheirFindings) {
    // JSON pointers for the patches. Findings write the same places with dots and brackets:
    // /products/0/quantity appears as products[0].quantity. A pointer ending in /- appends to an
    // array.
    const std::string goal = "/body_data/eventData/goal";
    const std::string semantic = goal + "/semanticAttributes";
    const std::string alias = "/body_data/device/alias";
    const Sent signIn = send(ordinary("tessavine.user.signin"));
    const Sent signOut = send(ordinary("tessavine.user.signout"), {op("replace", "/body_data/user/externalUserID", "")});
    // The same document is harmless or a mistake depending on what came before: an empty account
    // is reported only while a sign-in of the same session is in force.
    const Sent withoutAccount = send(ordinary(), {op("replace", "/body_data/user/externalUserID", "")});
    // A new InitTracker with another did brings its own device UUID.
    const Sent otherDevice = send(ordinary(), {op("replace", alias + "/did", "other-device"),
                                               op("replace", "/body_data/device/deviceUUID", deviceUuidOf("other-device")),
                                               op("replace", alias + "/serverId", "eu-west-2")});

    // The depth cases sit on both sides of the limit of 256. The document, body_data, eventData
    // and goal are 4 levels, so deep(251) with its 252 makes 256 and passes, while deep(252) makes
    // 257 and is refused. In "a changed context is reported once" the serverId goes from eu-west-1
    // to x to x: the second request carries the change, the third matches the one before it and
    // gives nothing. A purchase with both currency fields empty gives one finding for the pair.
    const std::vector<Case> cases = {
        {"an ordinary event as the plug-in sends it", {}, send(ordinary()), {}},
        {"a purchase as the plug-in sends it", {}, send(purchase()), {}},
        {"custom attributes of any kind", {}, send(ordinary(), {op("replace", goal + "/customAttributes", "x")}), {}},
        {"not a POST", {}, Sent{ordinary().dump(), "sandbox", "GET"},
         {"wire: level_up: request \"GET /attribution/tessavine\" is not a POST to /attribution/tessavine"}},
        {"another path", {}, Sent{ordinary().dump(), "sandbox", "POST", "/attribution"},
         {"wire: level_up: request \"POST /attribution\" is not a POST to /attribution/tessavine"}},
        {"a body that is not JSON", {}, Sent{"{\"appid\":"}, {"wire: (not JSON): body is not JSON (9 bytes)"}},
        {"a document that is an array", {}, Sent{"[1]"}, {"wire: (no event name): document is an array, not an object"}},
        {"a document nested deeper than the plug-in's parser takes", {},
         Sent{std::string(100000, '[') + std::string(100000, ']')},
         {"wire: (nested too deep): body is nested deeper than 256 levels (200000 bytes)"}},
        {"a goal nested 257 deep", {}, send(ordinary(), {op("add", goal + "/deep", deep(252))}),
         {"wire: (nested too deep): body is nested deeper than 256 levels (" +
          std::to_string(send(ordinary(), {op("add", goal + "/deep", deep(252))}).body.size()) + " bytes)"}},
        {"a goal nested 256 deep", {}, send(ordinary(), {op("add", goal + "/deep", deep(251))}), {}},
        {"a member missing", {}, send(ordinary(), {op("remove", "/body_data/app/version")}),
         {"wire: level_up: body_data.app.version is missing (a string)"}},
        {"a member of another kind", {}, send(ordinary(), {op("replace", "/body_data/device/osVersion", 6)}),
         {"wire: level_up: body_data.device.osVersion is a number, not a string"}},
        {"an object missing takes its members with it", {}, send(ordinary(), {op("remove", "/body_data/user")}),
         {"wire: level_up: body_data.user is missing (an object)"}},
        {"a member the plug-in does not send", {}, send(ordinary(), {op("add", "/timestamp", 1)}),
         {"wire: level_up: timestamp is not a member the plug-in sends"}},
        {"a category that is not text", {}, send(ordinary(), {op("replace", goal + "/category", 5)}),
         {"wire: (no event name): body_data.eventData.goal.category is a number, not a string"}},
        {"a purchase with two products", {}, send(purchase(), {op("add", semantic + "/products/-", json::object())}),
         {"wire: tessavine.ecommerce.order.completed: body_data.eventData.goal.semanticAttributes.products "
          "has 2 elements, not exactly one"}},
        {"a purchase quantity with a fraction", {}, send(purchase(), {op("replace", semantic + "/products/0/quantity", 1.5)}),
         {"wire: tessavine.ecommerce.order.completed: body_data.eventData.goal.semanticAttributes.products[0].quantity "
          "is a number with a fraction, not an integer"}},
        {"a purchase with extra goal members", {}, send(purchase(), {op("add", goal + "/customAttributes", 1)}),
         {"wire: tessavine.ecommerce.order.completed: body_data.eventData.goal.customAttributes "
          "is not a member the plug-in sends"}},
        {"InitTracker without config: empty appid", {},
         send(ordinary(), {op("replace", "/appid", ""), op("replace", "/body_data/app/packageName", ""),
                           op("replace", alias + "/appId", "")}),
         {"level_up: appid is empty: \"InitTracker\" gave no \"appId\" (it is read from its \"config\")",
          "level_up: body_data.app.packageName is empty: \"InitTracker\" gave no \"appId\" (it is read from its "
          "\"config\")"}},
        {"no InitTracker: empty did and device UUID", {},
         send(ordinary(), {op("replace", alias + "/did", ""), op("replace", "/body_data/device/deviceUUID", "")}),
         {"level_up: body_data.device.alias.did is empty: no \"did\" in \"InitTracker\" or in the last "
          "\"SetCommonContext\"",
          "level_up: body_data.device.deviceUUID is empty: no \"InitTracker\" succeeded before this event"}},
        {"a device UUID that is not the one of its did", {}, send(ordinary(), {op("replace", alias + "/did", "abd")}),
         {"level_up: body_data.device.deviceUUID is not the name-based UUID of \"did\" \"abd\" (that is " +
          deviceUuidOf("abd") + "): \"did\" changed without a new \"InitTracker\""}},
        {"a purchase without currency or product", {},
         send(purchase(), {op("replace", semantic + "/currency", ""), op("replace", semantic + "/products/0/currency", ""),
                           op("replace", semantic + "/products/0/productID", "")}),
         {"tessavine.ecommerce.order.completed: body_data.eventData.goal.semanticAttributes.currency is empty: "
          "the purchase gave no \"currency\"",
          "tessavine.ecommerce.order.completed: body_data.eventData.goal.semanticAttributes.products[0].productID "
          "is empty: the purchase gave no \"pid\""}},
        {"context changed within a session", {send(ordinary())},
         send(ordinary(), {op("replace", alias + "/serverId", "eu-west-2"), op("replace", alias + "/analyticsId", "")}),
         {"level_up: body_data.device.alias.analyticsId changed from \"analytics-7\" to \"\" without a new "
          "\"InitTracker\": \"SetCommonContext\" clears what it is not given",
          "level_up: body_data.device.alias.serverId changed from \"eu-west-1\" to \"eu-west-2\" without a new "
          "\"InitTracker\""}},
        {"a changed context is reported once", {send(ordinary()), send(ordinary(), {op("replace", alias + "/serverId", "x")})},
         send(ordinary(), {op("replace", alias + "/serverId", "x")}), {}},
        {"a new InitTracker starts a new session", {send(ordinary())}, otherDevice, {}},
        {"a new app version starts a new session", {send(ordinary())},
         send(ordinary(), {op("replace", "/body_data/app/version", "1.5.0"), op("replace", alias + "/serverId", "x")}), {}},
        {"a new app id starts a new session", {send(ordinary())},
         send(ordinary(), {op("replace", "/appid", "com.example.other"), op("replace", alias + "/serverId", "x")}), {}},
        {"zones keep their own sessions", {send(ordinary())},
         Sent{ordinary().patch(json::array({op("replace", alias + "/serverId", "x")})).dump(), "live"}, {}},
        {"an empty account after a sign-in", {signIn}, withoutAccount,
         {"level_up: body_data.user.externalUserID is empty on an event sent after a sign-in"}},
        {"an empty account before any sign-in", {}, withoutAccount, {}},
        {"an empty account after the sign-out", {signIn, signOut}, withoutAccount, {}},
        {"a sign-in without an account", {},
         send(ordinary("tessavine.user.signin"), {op("replace", "/body_data/user/externalUserID", "")}),
         {"tessavine.user.signin: body_data.user.externalUserID is empty on the sign-in event: no \"accountId\" in "
          "its \"data\""}},
        {"a new session forgets the sign-in", {signIn},
         send(json::parse(otherDevice.body), {op("replace", "/body_data/user/externalUserID", "")}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver for each case, because sessions and sign-ins are remembered between calls
        // and would leak into the next case.
        DocumentChecks checks;
        for (const Sent& earlier : c.before) checks.inspect(earlier.zone, earlier.method, earlier.path, earlier.body);
        const auto inspection = checks.inspect(c.request.zone, c.request.method, c.request.path, c.request.body);
        EXPECT_EQ(lines(inspection), c.findings);
        // Worked out from the expected list, not from the inspection, so that breaksWireFormat()
        // is tested against the table. One wire finding is enough; a case with only unmarked
        // findings, such as the empty appid, must give false.
        bool wire = false;
        for (const auto& finding : c.findings) wire = wire || finding.rfind("wire: ", 0) == 0;
        EXPECT_EQ(inspection.breaksWireFormat(), wire);
    }
}

TEST(DocumentChecks, EachDocumentNamesItsSessionAndWhetherItStartsOne) {
    const std::string alias = "/body_data/device/alias";
    // Shared by all the steps, unlike in the table test: each step depends on the sessions that
    // the earlier ones opened, so their order is part of the test.
    DocumentChecks checks;
    struct Step {
        const char* name;
        Sent request;
        // Zero for a body that belongs to no session.
        std::uint64_t session;
        bool start;
    };
    // Numbers come from one count across the zones, while each zone keeps its current session:
    // live takes 2, the new device in the sandbox takes 3, and live then returns to 2. A changed
    // serverId alone stays in session 1.
    const std::vector<Step> steps = {
        {"the first document", send(ordinary()), 1, true},
        {"the same session", send(ordinary(), {op("replace", alias + "/serverId", "x")}), 1, false},
        {"another zone", Sent{ordinary().dump(), "live"}, 2, true},
        {"a new device", send(ordinary(), {op("replace", "/body_data/device/deviceUUID", deviceUuidOf("d2")),
                                           op("replace", alias + "/did", "d2")}), 3, true},
        {"back in the other zone", Sent{ordinary().dump(), "live"}, 2, false},
        {"not JSON", Sent{"{"}, 0, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto inspection = checks.inspect(step.request.zone, step.request.method, step.request.path, step.request.body);
        EXPECT_EQ(inspection.session, step.session);
        EXPECT_EQ(inspection.sessionStart, step.start);
    }
}

TEST(DocumentChecks, ASilenceLongerThanTheGapStartsANewSession) {
    using std::chrono::seconds;
    // The clock's epoch. Only the differences between arrival times matter, so the test hands in
    // its own times and never sleeps.
    const DocumentChecks::Clock::time_point start;
    json signIn = ordinary("tessavine.user.signin");
    json noAccount = ordinary();
    noAccount["body_data"]["user"]["externalUserID"] = "";
    struct Step {
        const char* name;
        // Seconds since `start`, not since the step before.
        int second;  // when it arrives
        Sent request;
        std::uint64_t session;
        bool start;
        std::size_t findings;
    };
    // The gap is 30 seconds, counted per zone. From 0 to 30 is not longer than the gap, so session
    // 1 goes on and the empty account is a finding; from 30 to 61 is 31 seconds, so session 2
    // starts and the sign-in is forgotten. The sandbox is then silent from 90 to 200, and the
    // unreadable body at 200 neither starts session 4 nor prevents it. After the 503 at 201, the
    // 99 seconds to 300 count as the wait before a retry; after the 200 at 300, the 100 seconds to
    // 400 start session 5.
    const std::vector<Step> steps = {
        {"the first document", 0, send(signIn), 1, true, 0},
        {"within the gap", 30, send(noAccount), 1, false, 1},
        {"the same game again after a silence", 61, send(noAccount), 2, true, 0},
        {"another zone keeps its own silence", 62, Sent{ordinary().dump(), "live"}, 3, true, 0},
        {"back in the first zone within the gap", 90, send(noAccount), 2, false, 0},
        {"not JSON starts nothing", 200, Sent{"{"}, 0, false, 1},
        {"the first zone after its silence", 200, send(ordinary()), 4, true, 0},
        {"answered 503", 201, send(ordinary()), 4, false, 0},
        {"the plug-in's retry after its wait", 300, send(ordinary()), 4, false, 0},
        {"taken, then silent", 400, send(ordinary()), 5, true, 0},
    };
    DocumentChecks checks(seconds(30));
    // A gap of zero turns the silence rule off; it does not make each pause a new session. This
    // second receiver gets the same requests at the same times for comparison.
    DocumentChecks noGap(seconds(0));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto at = start + seconds(step.second);
        const auto inspection =
            checks.inspect(step.request.zone, step.request.method, step.request.path, step.request.body, at);
        EXPECT_EQ(inspection.session, step.session);
        EXPECT_EQ(inspection.sessionStart, step.start);
        EXPECT_EQ(inspection.findings.size(), step.findings) << "a new session forgets the sign-in";
        // Chosen by the step's name, so renaming that step would turn its answer into a 200 and
        // the retry at 300 into a new session.
        const int status = std::string(step.name) == "answered 503" ? 503 : 200;
        // Has to follow the inspection of the same request and come before the next step, since
        // the status of the last answer decides whether the silence after it counts.
        checks.answered(step.request.zone, status);
        // Without a gap only a changed context starts one.
        const auto without =
            noGap.inspect(step.request.zone, step.request.method, step.request.path, step.request.body, at);
        noGap.answered(step.request.zone, status);
        // Just two starts are left, the first document of each zone, at 0 and at 62. These are
        // matched by step name as well, so the names here and in the table must stay the same.
        EXPECT_EQ(without.sessionStart, std::string(step.name) == "the first document" ||
                                             std::string(step.name) == "another zone keeps its own silence");
    }
}

}  // namespace
