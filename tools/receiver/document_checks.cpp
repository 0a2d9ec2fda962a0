/*
 * Judges requests one at a time and turns what is wrong with them into findings. inspect() settles
 * the method, path and JSON parse first; a parsed body on the right path then goes through
 * WireCheck, and an object goes on to checkMistakes() and checkSession(). These append to one
 * shared Inspection and copy its eventName into their findings, so that name has to be set before
 * the first finding. Sessions are kept by zone between calls: answered() marks the session the
 * latest inspect() left for its zone, and the next inspect() reads that mark.
 */
#include "tools/receiver/document_checks.h"

#include <initializer_list>
#include <utility>

#include "core/uuid.h"
#include "tools/receiver/json_depth.h"

namespace tessavine_receiver {
namespace {

using nlohmann::json;

// Both names are compared whole and case-sensitively with the goal's "category"; a match switches
// the session's signedIn flag on or off.
constexpr const char* kSignIn = "tessavine.user.signin";
constexpr const char* kSignOut = "tessavine.user.signout";

// Integer is narrower than Number: 2 satisfies both, while 2.0 is stored as a float and satisfies
// Number alone.
enum class Kind { String, Boolean, Number, Integer, Object, Array, Any };

const char* describe(Kind kind) {
    switch (kind) {
        case Kind::String: return "a string";
        case Kind::Boolean: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::Integer: return "an integer";
        case Kind::Object: return "an object";
        case Kind::Array: return "an array";
        case Kind::Any: return "a value";
    }
    // The switch has no default, which lets a compiler warn when a Kind is added without a text;
    // this line is for values outside the enumerators.
    return "a value";
}

std::string describe(const json& value) {
    // The float test has to come first, since is_number() is true for floats too. It is what makes
    // a finding for 2.5 where an integer is wanted read "is a number with a fraction, not an
    // integer".
    if (value.is_number_float()) return "a number with a fraction";
    if (value.is_number()) return "a number";
    if (value.is_null()) return "null";
    const std::string name = value.type_name();
    return (name == "object" || name == "array" ? "an " : "a ") + name;
}

bool hasKind(const json& value, Kind kind) {
    switch (kind) {
        case Kind::String: return value.is_string();
        case Kind::Boolean: return value.is_boolean();
        case Kind::Number: return value.is_number();
        // is_number_integer() holds for signed and unsigned storage alike, so 3 and -3 both pass.
        case Kind::Integer: return value.is_number_integer();
        case Kind::Object: return value.is_object();
        case Kind::Array: return value.is_array();
        case Kind::Any: return true;
    }
    return false;
}

// With an empty path the name stands alone, so a top-level member is reported as "appid" and not
// ".appid".
std::string join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
}

// Dumping as JSON adds quotes and escapes line breaks, which keeps a finding on one line whatever
// the request held. The replace handler matters because dump() by default throws on invalid UTF-8,
// and the method and path are passed here as they arrived.
std::string jsonText(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// The string at a dotted path, or empty when it is absent or not a string.
std::string textAt(const json& document, std::initializer_list<const char*> path) {
    // The walk moves a pointer along the document, so nothing is copied until the final string.
    const json* at = &document;
    for (const char* name : path) {
        if (!at->is_object()) return {};
        const auto it = at->find(name);
        if (it == at->end()) return {};
        at = &*it;
    }
    return at->is_string() ? at->get<std::string>() : std::string();
}

// Returns a pointer into `document`, good while that document is neither changed nor moved.
// nullptr means that a name is absent or a step on the way is not an object; a member holding JSON
// null still gives a pointer, so callers test the kind themselves.
const json* memberAt(const json& document, std::initializer_list<const char*> path) {
    const json* at = &document;
    for (const char* name : path) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(name);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::string eventNameOf(const json& document) {
    const json* category = memberAt(document, {"body_data", "eventData", "goal", "category"});
    if (category == nullptr || !category->is_string()) return "(no event name)";
    const auto& name = category->get_ref<const std::string&>();
    return name.empty() ? "(empty event name)" : name;
}

// Presence decides, whatever the member's kind, which is the rule run() applies with contains(). A
// "semanticAttributes" of null therefore still makes the event a purchase.
bool isPurchase(const json& document) {
    const json* semantic = memberAt(document, {"body_data", "eventData", "goal", "semanticAttributes"});
    return semantic != nullptr;
}

// Walks the document along the members the payload builder writes.
class WireCheck {
public:
    // Holds a reference, so the Inspection must outlive the check.
    explicit WireCheck(Inspection& inspection) : inspection_(inspection) {}

    // want() returns null for a missing or wrong member and its children are then skipped, so one
    // broken parent gives one finding instead of one for each child. Siblings are still checked: a
    // bad "app" does not hide a bad "device".
    void run(const json& document) {
        if (!document.is_object()) {
            add("document", "is " + describe(document) + ", not an object");
            return;
        }
        only(document, "", {"appid", "body_data"});
        want(document, "", "appid", Kind::String);
        const json* body = want(document, "", "body_data", Kind::Object);
        if (body == nullptr) return;
        only(*body, "body_data", {"app", "device", "eventData", "user"});

        if (const json* app = want(*body, "body_data", "app", Kind::Object)) {
            only(*app, "body_data.app", {"packageName", "version"});
            for (const char* name : {"packageName", "version"}) want(*app, "body_data.app", name, Kind::String);
        }
        if (const json* device = want(*body, "body_data", "device", Kind::Object)) {
            const std::string at = "body_data.device";
            only(*device, at, {"alias", "deviceUUID", "osName", "osVersion", "platform"});
            for (const char* name : {"deviceUUID", "osName", "osVersion", "platform"}) {
                want(*device, at, name, Kind::String);
            }
            if (const json* alias = want(*device, at, "alias", Kind::Object)) {
                // One list serves both calls, so the members allowed in "alias" are exactly the
                // ones required.
                const std::initializer_list<const char*> names = {"analyticsId", "appId", "did", "serverId",
                                                                  "voraCountry"};
                only(*alias, at + ".alias", names);
                for (const char* name : names) want(*alias, at + ".alias", name, Kind::String);
            }
        }
        if (const json* user = want(*body, "body_data", "user", Kind::Object)) {
            only(*user, "body_data.user", {"externalUserID"});
            want(*user, "body_data.user", "externalUserID", Kind::String);
        }
        // Comes last because a missing "eventData" or "goal" ends the run; a check placed after
        // these returns would be skipped for such documents.
        const json* eventData = want(*body, "body_data", "eventData", Kind::Object);
        if (eventData == nullptr) return;
        only(*eventData, "body_data.eventData", {"goal"});
        const json* goal = want(*eventData, "body_data.eventData", "goal", Kind::Object);
        if (goal == nullptr) return;
        const std::string at = "body_data.eventData.goal";
        want(*goal, at, "category", Kind::String);
        // An ordinary event's goal takes any extra member the game adds; a
        // purchase's is fixed.
        if (goal->contains("semanticAttributes")) purchase(*goal, at);
    }

private:
    // `goal` is already known to be an object; `at` is its dotted path, which the findings extend.
    void purchase(const json& goal, const std::string& at) {
        only(goal, at, {"category", "semanticAttributes"});
        const json* semantic = want(goal, at, "semanticAttributes", Kind::Object);
        if (semantic == nullptr) return;
        const std::string sat = at + ".semanticAttributes";
        only(*semantic, sat, {"currency", "inAppPurchased", "products", "totalQuantity", "transactionID", "value"});
        want(*semantic, sat, "currency", Kind::String);
        want(*semantic, sat, "inAppPurchased", Kind::Boolean);
        want(*semantic, sat, "totalQuantity", Kind::Integer);
        want(*semantic, sat, "transactionID", Kind::String);
        want(*semantic, sat, "value", Kind::Number);
        const json* products = want(*semantic, sat, "products", Kind::Array);
        if (products == nullptr) return;
        // The index 0 below relies on this test. An empty array is reported as "has 0 elements,
        // not exactly one".
        if (products->size() != 1) {
            add(sat + ".products", "has " + std::to_string(products->size()) + " elements, not exactly one");
            return;
        }
        const json& product = (*products)[0];
        const std::string pat = sat + ".products[0]";
        // Tested by hand because want() looks members up by name and an array element has none.
        if (!product.is_object()) {
            add(pat, "is " + describe(product) + ", not an object");
            return;
        }
        only(product, pat, {"currency", "name", "price", "productID", "quantity"});
        for (const char* name : {"currency", "name", "productID"}) want(product, pat, name, Kind::String);
        want(product, pat, "price", Kind::Number);
        want(product, pat, "quantity", Kind::Integer);
    }

    // The member if it is there with the right kind; a finding otherwise.
    const json* want(const json& object, const std::string& at, const char* name, Kind kind) {
        // `object` must already be known to be an object, as it is at each call here. The result
        // points into the document. For {"appid":5} the finding is field "appid" with text "is a
        // number, not a string".
        const auto it = object.find(name);
        if (it == object.end()) {
            add(join(at, name), std::string("is missing (") + describe(kind) + ")");
            return nullptr;
        }
        if (!hasKind(*it, kind)) {
            add(join(at, name), "is " + describe(*it) + ", not " + describe(kind));
            return nullptr;
        }
        return &*it;
    }

    // Reports unexpected members and leaves missing ones to want(), so a misspelt required name
    // gives two findings: one for the unknown member and one for the absent one.
    void only(const json& object, const std::string& at, std::initializer_list<const char*> names) {
        for (const auto& [name, value] : object.items()) {
            bool known = false;
            for (const char* expected : names) known = known || name == expected;
            if (!known) add(join(at, name), "is not a member the plug-in sends");
        }
    }

    // The braces fill Finding by position: severity, event, field, text. Reordering its fields
    // would silently swap the three strings.
    void add(const std::string& field, const std::string& text) {
        inspection_.findings.push_back({Severity::Wire, inspection_.eventName, field, text});
    }

    Inspection& inspection_;
};

// Same shape as WireCheck::add(), but a Warning does not count in breaksWireFormat().
void warn(Inspection& inspection, const std::string& field, const std::string& text) {
    inspection.findings.push_back({Severity::Warning, inspection.eventName, field, text});
}

// Warnings that need only the document itself.
void checkMistakes(const json& document, Inspection& inspection) {
    // The checks here first make sure that the value is a string. A missing member or one of
    // another kind already has a Wire finding from WireCheck, so it is not reported a second time.
    const json* appid = memberAt(document, {"appid"});
    if (appid != nullptr && appid->is_string() && appid->get_ref<const std::string&>().empty()) {
        warn(inspection, "appid", "is empty: \"InitTracker\" gave no \"appId\" (it is read from its \"config\")");
    }
    const json* package = memberAt(document, {"body_data", "app", "packageName"});
    if (package != nullptr && package->is_string() && package->get_ref<const std::string&>().empty()) {
        warn(inspection, "body_data.app.packageName",
             "is empty: \"InitTracker\" gave no \"appId\" (it is read from its \"config\")");
    }

    const json* did = memberAt(document, {"body_data", "device", "alias", "did"});
    const json* uuid = memberAt(document, {"body_data", "device", "deviceUUID"});
    const bool haveDid = did != nullptr && did->is_string();
    const bool haveUuid = uuid != nullptr && uuid->is_string();
    if (haveDid && did->get_ref<const std::string&>().empty()) {
        warn(inspection, "body_data.device.alias.did",
             "is empty: no \"did\" in \"InitTracker\" or in the last \"SetCommonContext\"");
    }
    if (haveUuid && uuid->get_ref<const std::string&>().empty()) {
        warn(inspection, "body_data.device.deviceUUID", "is empty: no \"InitTracker\" succeeded before this event");
    }
    // Both texts must be non-empty: deviceUuidOf() throws for an empty "did", and an empty UUID
    // has just had its own warning.
    if (haveDid && haveUuid && !did->get_ref<const std::string&>().empty() &&
        !uuid->get_ref<const std::string&>().empty()) {
        const std::string& didText = did->get_ref<const std::string&>();
        const std::string expected = deviceUuidOf(didText);
        if (uuid->get_ref<const std::string&>() != expected) {
            warn(inspection, "body_data.device.deviceUUID",
                 "is not the name-based UUID of \"did\" " + jsonText(didText) + " (that is " + expected +
                     "): \"did\" changed without a new \"InitTracker\"");
        }
    }

    // Other events have no currency or product to ask for, so these two checks are skipped for
    // them.
    if (isPurchase(document)) {
        const json* currency =
            memberAt(document, {"body_data", "eventData", "goal", "semanticAttributes", "currency"});
        if (currency != nullptr && currency->is_string() && currency->get_ref<const std::string&>().empty()) {
            warn(inspection, "body_data.eventData.goal.semanticAttributes.currency",
                 "is empty: the purchase gave no \"currency\"");
        }
        const json* products = memberAt(document, {"body_data", "eventData", "goal", "semanticAttributes", "products"});
        // Any other shape of "products" has its Wire finding from purchase(); the size test also
        // guards the index 0.
        if (products != nullptr && products->is_array() && products->size() == 1 && (*products)[0].is_object()) {
            const auto it = (*products)[0].find("productID");
            if (it != (*products)[0].end() && it->is_string() && it->get_ref<const std::string&>().empty()) {
                warn(inspection, "body_data.eventData.goal.semanticAttributes.products[0].productID",
                     "is empty: the purchase gave no \"pid\"");
            }
        }
    }
}

}  // namespace

std::string Finding::line() const { return event + ": " + field + " " + text; }

// One Wire finding is enough; a document with nothing but warnings, however many, still keeps the
// format.
bool Inspection::breaksWireFormat() const {
    for (const Finding& finding : findings) {
        if (finding.severity == Severity::Wire) return true;
    }
    return false;
}

std::string deviceUuidOf(const std::string& did) {
    using VORA::Core::UUID;
    // Derived in two steps: "VoraSDK" named under the URL namespace gives a UUID, and that UUID is
    // the namespace for "did". The first step does not depend on "did", so it is done once, on the
    // first call. Changing either input changes the UUID expected for every device.
    static const UUID product =
        UUID::fromName(UUID::fromString("6ba7b811-9dad-11d1-80b4-00c04fd430c8"), "VoraSDK");
    return UUID::fromName(product, did).toString();
}

DocumentChecks::DocumentChecks(Clock::duration sessionGap) : sessionGap_(sessionGap) {}

Inspection DocumentChecks::inspect(const std::string& zone, const std::string& method, const std::string& path,
                                   const std::string& body, Clock::time_point at) {
    Inspection inspection;
    // An exact comparison: "post", a trailing slash or a query string after the path makes it a
    // different request.
    inspection.attributionRequest = method == "POST" && path == kAttributionPath;
    // Deeper text is not parsed at all: copying or printing it would recurse past the stack.
    const bool tooDeep = nestedDeeperThan(body);
    // The last argument turns exceptions off, so a parse failure, an empty body included, yields a
    // discarded value. Text that nests too deep is given the same value, which lets hasDocument
    // cover both cases.
    json document = tooDeep ? json(json::value_t::discarded) : json::parse(body, nullptr, false);
    inspection.hasDocument = !document.is_discarded();
    // The order of the conditions counts: on a wrong method or path without a document the name is
    // "(no document)", even if the body was too deep.
    inspection.eventName = inspection.hasDocument         ? eventNameOf(document)
                           : !inspection.attributionRequest ? "(no document)"
                           : tooDeep                        ? "(nested too deep)"
                                                            : "(not JSON)";

    // Returns before the session code, so a stray request neither starts a session nor renews
    // lastArrival, and its session number stays 0. A body that did parse is still handed back.
    if (!inspection.attributionRequest) {
        inspection.findings.push_back({Severity::Wire, inspection.eventName, "request",
                                       jsonText(method + " " + path) + " is not a POST to " + kAttributionPath});
        if (inspection.hasDocument) inspection.document = std::move(document);
        return inspection;
    }
    if (!inspection.hasDocument) {
        inspection.findings.push_back(
            {Severity::Wire, inspection.eventName, "body",
             tooDeep ? "is nested deeper than " + std::to_string(kMaxNesting) + " levels (" +
                           std::to_string(body.size()) + " bytes)"
                     : "is not JSON (" + std::to_string(body.size()) + " bytes)"});
        return inspection;
    }
    // Runs for non-objects as well, since it is what reports them; the two checks after it need
    // members to look at.
    WireCheck(inspection).run(document);
    if (document.is_object()) {
        checkMistakes(document, inspection);
        checkSession(zone, document, at, inspection);
    }
    // Moved last, because the checks above read `document` through references and pointers.
    inspection.document = std::move(document);
    return inspection;
}

// Any 2xx counts as taken: 204 does, 503 does not. A zone without a session is ignored, so a
// refused first request that was never a document leaves no trace.
void DocumentChecks::answered(const std::string& zone, int status) {
    const auto found = sessions_.find(zone);
    if (found != sessions_.end()) found->second.lastTaken = status >= 200 && status < 300;
}

void DocumentChecks::checkSession(const std::string& zone, const json& document, Clock::time_point at,
                                  Inspection& inspection) {
    // Compared as a whole with the stored list, so the order must stay the same. textAt() gives an
    // empty string for an absent or non-string member, so a document that drops "appid" counts as
    // a change and starts a session.
    std::vector<std::string> startedBy = {textAt(document, {"appid"}),
                                          textAt(document, {"body_data", "app", "version"}),
                                          textAt(document, {"body_data", "device", "deviceUUID"}),
                                          textAt(document, {"body_data", "device", "platform"})};
    // The keys double as the field names of the warnings below.
    const std::map<std::string, std::string> context = {
        {"body_data.device.alias.analyticsId", textAt(document, {"body_data", "device", "alias", "analyticsId"})},
        {"body_data.device.alias.did", textAt(document, {"body_data", "device", "alias", "did"})},
        {"body_data.device.alias.serverId", textAt(document, {"body_data", "device", "alias", "serverId"})},
        {"body_data.device.alias.voraCountry", textAt(document, {"body_data", "device", "alias", "voraCountry"})},
    };

    auto found = sessions_.find(zone);
    // The end() test must come first, as the rest reads the found session. With a gap of 30 s and
    // a last arrival at 100 s, a document at 130 s stays in the session and one at 131 s starts
    // another, provided the last answer was 2xx. A gap of 0 turns this off.
    const bool relaunched = found != sessions_.end() && sessionGap_.count() > 0 && found->second.lastTaken &&
                            at - found->second.lastArrival > sessionGap_;
    if (found == sessions_.end() || found->second.startedBy != startedBy || relaunched) {
        Session fresh;
        // One counter serves all zones, so the first session of a second zone may be number 2.
        fresh.number = ++sessionCount_;
        inspection.sessionStart = true;
        fresh.startedBy = std::move(startedBy);
        fresh.context = context;
        // Replaces the zone's old session whole, so signedIn falls back to false and lastTaken to
        // true.
        found = sessions_.insert_or_assign(zone, std::move(fresh)).first;
    } else {
        for (const auto& [field, value] : context) {
            // A reference into the stored context, which is overwritten after the warning so that
            // a change is reported once: "a" to "b" warns, and the next "b" is silent.
            std::string& before = found->second.context[field];
            if (before == value) continue;
            std::string text = "changed from " + jsonText(before) + " to " + jsonText(value) +
                               " without a new \"InitTracker\"";
            if (value.empty()) text += ": \"SetCommonContext\" clears what it is not given";
            warn(inspection, field, text);
            before = value;
        }
    }

    Session& session = found->second;
    // Renewed by old and new sessions alike, so silence is measured from the latest document, not
    // from the session's start.
    session.lastArrival = at;
    inspection.session = session.number;
    const std::string category = textAt(document, {"body_data", "eventData", "goal", "category"});
    // An absent or non-string account reads as empty here, so it counts as no account too.
    const bool noAccount = textAt(document, {"body_data", "user", "externalUserID"}).empty();
    if (category == kSignIn) {
        if (noAccount) {
            warn(inspection, "body_data.user.externalUserID",
                 "is empty on the sign-in event: no \"accountId\" in its \"data\"");
        }
        // Set even if the account was missing, so later events without one are warned about as
        // well.
        session.signedIn = true;
    } else if (category == kSignOut) {
        // From here on an empty account is normal again, and the sign-out event itself may lack
        // one.
        session.signedIn = false;
    } else if (session.signedIn && noAccount) {
        warn(inspection, "body_data.user.externalUserID", "is empty on an event sent after a sign-in");
    }
}

}  // namespace tessavine_receiver
