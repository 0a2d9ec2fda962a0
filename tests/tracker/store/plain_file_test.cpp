// The plain file, byte for byte: older builds and the tools read it, and a
// restart must find what the last run folded into it. Its entries are the
// log's entries too.
#include "tracker/store/plain_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "tests/tracker/store/store_test_support.h"
#include "tracker/queued_event.h"
#include "tracker/store/backup_entry.h"
#include "tracker/tessavine_revenue_data.h"

namespace {

using tessavine_test::store::kSampleContextJson;
using tessavine_test::store::Names;
using tessavine_test::store::plainFileWith;
using VORA::Core::JsonValue;
using VORA::Tracker::EventRef;
using VORA::Tracker::QueuedEvent;
using VORA::Tracker::RestoreSummary;
using VORA::Tracker::TessavineRevenueData;

// The values are picked for what printing can spoil: a negative count, a price that no binary
// float holds exactly, a title beyond ASCII and a quote in refId that must come out escaped.
std::shared_ptr<const TessavineRevenueData> purchase() {
    auto revenue = std::make_shared<TessavineRevenueData>();
    revenue->itemCount = -3;
    revenue->pid = "p1";
    revenue->price = 4.99f;
    // The literal is split before the last e because that letter is a hex digit: joined on, it
    // would be read as part of the \xA9 escape.
    revenue->title = "\xC3\x89p\xC3\xA9" "e";
    revenue->currency = "KRW";
    revenue->refId = "r\"1";
    return revenue;
}

// Takes the event by value and moves it into a shared const object, so a test can pass a temporary
// or a copy of an event it goes on using.
EventRef ref(QueuedEvent event) { return std::make_shared<const QueuedEvent>(std::move(event)); }

// Entries are compared with literal text, so a change of key order, spacing or number format fails
// here. Keys stand in alphabetical order. Attributes that are not set print as null, while an
// event without an account or a revenue has no such key at all.
TEST(PlainFileFormat, EntriesKeepTheirBytesAndTheirMeasure) {
    struct Case {
        const char* name;
        QueuedEvent event;
        const char* entry;
    };
    QueuedEvent plain{1700000000000, "first"};
    QueuedEvent attributes{-1, "q\"\\\n\xC3\xA9"};
    // The attribute fields hold JSON text that goes into the entry as it stands, which is why the
    // string value on the next line carries its own quotes.
    attributes.customAttributes = R"({"a":[1,2.5],"b":"x"})";
    attributes.extraGoalAttributes = R"("goal")";
    // The largest and smallest 64-bit timestamps must print digit for digit; passed through a
    // double, 9223372036854775807 would become 9223372036854775808.
    QueuedEvent account{std::numeric_limits<std::int64_t>::max(), "signed"};
    account.account = "user \x01";
    QueuedEvent bought{std::numeric_limits<std::int64_t>::min(), "tessavine.ecommerce.order.completed"};
    bought.account = "u";
    bought.revenue = purchase();
    const Case cases[] = {
        {"plain", plain,
         R"({"customAttributes":null,"eventName":"first","extraGoalAttributes":null,"timestamp":1700000000000})"},
        {"attributes", attributes,
         "{\"customAttributes\":{\"a\":[1,2.5],\"b\":\"x\"},\"eventName\":\"q\\\"\\\\\\n\xC3\xA9\","
         "\"extraGoalAttributes\":\"goal\",\"timestamp\":-1}"},
        {"account", account,
         R"({"customAttributes":null,"eventName":"signed","externalUserID":"user \u0001",)"
         R"("extraGoalAttributes":null,"timestamp":9223372036854775807})"},
        {"purchase", bought,
         "{\"customAttributes\":null,\"eventName\":\"tessavine.ecommerce.order.completed\","
         "\"externalUserID\":\"u\",\"extraGoalAttributes\":null,\"revenue\":{\"currency\":\"KRW\","
         "\"itemCount\":-3,\"pid\":\"p1\",\"price\":4.989999771118164,\"refId\":\"r\\\"1\","
         "\"title\":\"\xC3\x89p\xC3\xA9" "e\"},\"timestamp\":-9223372036854775808}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a bracket shows that appending leaves the text already there alone.
        std::string text = "[";
        VORA::Tracker::appendBackupEntry(text, c.event);
        EXPECT_EQ(text, std::string("[") + c.entry);
        // The measure counts an entry plus one separator. The plain case prints 98 bytes, so its
        // size is 99, which is also the length of the entry with the bracket before it.
        EXPECT_EQ(VORA::Tracker::backupEntrySize(c.event), text.size());  // its comma for the bracket

        // And back: the same event, purchase and account included.
        const QueuedEvent back = VORA::Tracker::queuedEventFromText(c.entry);
        // Printing the event that was read back checks all its printed fields at once, escapes and
        // number forms included.
        std::string again;
        VORA::Tracker::appendBackupEntry(again, back);
        EXPECT_EQ(again, c.entry);
        if (c.event.revenue) {
            ASSERT_NE(back.revenue, nullptr);
            // The price is printed as the double the float widens to, 4.989999771118164, and
            // narrowing that gives 4.99f again, so an exact comparison holds.
            EXPECT_EQ(back.revenue->price, 4.99f);
            EXPECT_EQ(back.revenue->itemCount, -3);
        }
    }
}

TEST(PlainFileFormat, TheTextWholeOrInPieces) {
    VORA::Tracker::TessavineContext context;
    context.did = "d\"1";
    context.appId = "app";
    context.zoneType = -2;
    context.voraCountry = "\xED\x95\x9C";
    QueuedEvent bought{2, "bought"};
    bought.revenue = purchase();
    std::vector<EventRef> events = {ref(QueuedEvent{1, "held"}), ref(bought)};
    // Forty entries of 87 bytes plus a comma, about 3500 bytes, make the text long enough to be
    // split several times at a piece size of 500.
    for (int i = 0; i < 40; ++i) events.push_back(ref(QueuedEvent{10 + i, "ready"}));

    // The entries come from the function tested above, so what is checked here is the frame around
    // them: the context, the brackets and a comma between entries but none before the first.
    std::string entries;
    for (const EventRef& event : events) {
        if (!entries.empty()) entries += ',';
        VORA::Tracker::appendBackupEntry(entries, *event);
    }
    // Texts that are not set print as empty strings, not as null, and two keys differ from their
    // fields: appid for appId and zone for zoneType.
    const std::string contextText =
        "{\"analyticsId\":\"\",\"appVersion\":\"\",\"appid\":\"app\",\"deviceUUID\":\"\",\"did\":\"d\\\"1\","
        "\"externalUserID\":\"\",\"launchPlatform\":\"\",\"serverId\":\"\",\"voraCountry\":\"\xED\x95\x9C\",\"zone\":-2}";
    const std::string whole = "{\"context\":" + contextText + ",\"events\":[" + entries + "]}";
    EXPECT_EQ(VORA::Tracker::PlainFileText(context, events).whole(), whole);
    // With no events the array is still written, since the reader refuses a file without one.
    EXPECT_EQ(VORA::Tracker::PlainFileText(context, {}).whole(), "{\"context\":" + contextText + ",\"events\":[]}");

    // Handed to the disk a piece at a time, each piece taken away once given.
    VORA::Tracker::PlainFileText text(context, events);
    std::string joined;
    std::string piece;
    int pieces = 0;
    // The call that returns false can still deliver text, so the piece is added before the loop
    // looks at the result. The same string is passed to each call, and joined can match only if
    // next replaces its content rather than appending to it.
    for (bool more = true; more; ++pieces) {
        more = text.next(piece, 500);
        joined += piece;
    }
    EXPECT_EQ(joined, whole);
    EXPECT_GT(pieces, 3);
    // Past the end, another call still answers false.
    EXPECT_FALSE(text.next(piece, 500));
}

// The text is put together from pieces; it must be exactly what printing the
// whole document as one value gives, whatever the attributes hold, and read
// back it prints the same text again.
TEST(PlainFileFormat, TheTextIsWhatPrintingTheWholeDocumentGives) {
    struct Case {
        const char* name;
        const char* eventName;   // as the inside of a JSON string
        const char* attributes;  // the array of both attribute values
    };
    // The inputs need not be in printed form: the nesting case has b before a, and escapes such as
    // \/ are decoded on parsing. Both sides of the comparison start from the same parsed values,
    // so just the printing can differ.
    const std::vector<Case> cases = {
        {"doubles", "d", R"([{"a":0.1,"b":1e300,"c":-0.0,"d":4.989999771118164,"e":-1.5e-7},[2.0]])"},
        {"integers", "i", R"([[-9223372036854775808,9223372036854775807,0],-1])"},
        {"unicode", R"(naïve \u2028 \ud83d\ude00)",
         R"([{"name":"Łucja","sep":"\u2028","emoji":"\ud83d\ude00"},"Épée"])"},
        {"escapes", R"(q\"b\\n\n\t\u0001\u007f)",
         R"([{"quote":"\"","back":"\\","ctl":"\u0000\u0001\b\f\n\r\t\u001f","del":"\u007f","slash":"\/"},null])"},
        {"nesting", "n", R"([{"z":{"y":[{"x":[[]]},{}],"a":true},"m":[false,null,{"k":"v"}]},{"b":1,"a":2}])"},
        {"scalars", "s", R"(["text",true])"},
        {"emptyName", "", R"([{},[]])"},
    };
    VORA::Tracker::TessavineContext context;
    context.did = "d\"1";
    context.voraCountry = "한국";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue pair = JsonValue::parse(c.attributes);
        const std::string name =
            JsonValue::parse(std::string("[\"") + c.eventName + "\"]").elements()[0].asString();
        // The second event takes the two attribute values the other way round, so each value is
        // printed in both places.
        const std::vector<EventRef> events = {
            ref(VORA::Tracker::makeQueuedEvent(5, name, pair.elements()[0], pair.elements()[1])),
            ref(VORA::Tracker::makeQueuedEvent(7, "second", pair.elements()[1], pair.elements()[0]))};

        JsonValue whole = JsonValue::makeObject();
        whole["context"] = VORA::Tracker::contextToJson(context);
        // The reference is used until the end of the building, and whole gets no further key after
        // this one that could disturb it.
        JsonValue& list = whole["events"];
        list.resetTo(VORA::Core::JsonType::Array);
        const auto add = [&](std::int64_t timestamp, const std::string& eventName, const JsonValue& custom,
                             const JsonValue& extra) {
            JsonValue e = JsonValue::makeObject();
            // Members are set in another order than the file shows them; the texts can agree
            // because dump prints keys in sorted order.
            e["timestamp"] = timestamp;
            e["eventName"] = eventName;
            e["customAttributes"] = custom;
            e["extraGoalAttributes"] = extra;
            list.pushBack(std::move(e));
        };
        add(5, name, pair.elements()[0], pair.elements()[1]);
        add(7, "second", pair.elements()[1], pair.elements()[0]);
        const std::string text = VORA::Tracker::PlainFileText(context, events).whole();
        EXPECT_EQ(text, whole.dump());

        RestoreSummary summary;
        VORA::Tracker::PlainFileContent back = VORA::Tracker::readPlainFile(text, summary);
        // Each event is moved out of the content and shared again, because the text is built from
        // shared events; the context beside them is left as it was read.
        std::vector<EventRef> reread;
        for (QueuedEvent& event : back.events) reread.push_back(ref(std::move(event)));
        EXPECT_EQ(VORA::Tracker::PlainFileText(back.context, reread).whole(), text);
    }
}

// The bytes FF and FE occur in no UTF-8 text. Constructing the text and printing it both sit
// inside the check, so the throw may come from either step.
TEST(PlainFileFormat, AnEventNameThatIsNotUtf8CannotBePrinted) {
    const std::vector<EventRef> events = {ref(QueuedEvent{1, "\xff\xfe"})};
    EXPECT_THROW(VORA::Tracker::PlainFileText(VORA::Tracker::TessavineContext(), events).whole(), std::exception);
}

// What the reader makes of a file, and what it refuses with which text (the
// store reports that text after "Failed to parse backup file : ").
TEST(PlainFileFormat, TheReaderTakesEveryEarlierFormAndNamesWhatIsWrong) {
    const std::string entry = R"({"eventName":"e","timestamp":5})";
    struct Case {
        const char* name;
        std::string text;
        std::string failure;  // empty: read
        std::size_t events;
        std::size_t deferred;
        bool generation;
    };
    // A deferred count is capped at the number of events: 9 with a single event reads as 1. The
    // rows with a failure text leave their counts at 0, which are not compared.
    const std::vector<Case> cases = {
        {"plain", plainFileWith("[" + entry + "," + entry + "]"), "", 2, 0, false},
        {"previousDesign",
         R"({"context":)" + std::string(kSampleContextJson) + R"(,"deferred":1,"events":[)" + entry + "," + entry +
             R"(],"generation":77})",
         "", 2, 1, true},
        {"deferredBeyondTheEvents",
         R"({"context":{},"deferred":9,"events":[)" + entry + R"(]})", "", 1, 1, false},
        {"array", "[1,2]", "the file holds no object", 0, 0, false},
        {"noContext", R"({"events":[]})", "the file has no \"context\" object", 0, 0, false},
        {"contextNotObject", R"({"context":5,"events":[]})", "the file has no \"context\" object", 0, 0, false},
        {"noEvents", R"({"context":{}})", "the file has no \"events\" array", 0, 0, false},
        {"eventsNotArray", R"({"context":{},"events":{"eventName":"x"}})", "the file has no \"events\" array", 0,
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreSummary summary;
        if (!c.failure.empty()) {
            // The message matters as well as the type, so the exception is caught by hand. If the
            // reader returns, the failure has to be added explicitly, or the case would pass
            // unnoticed.
            try {
                VORA::Tracker::readPlainFile(c.text, summary);
                ADD_FAILURE() << "read";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.failure);
            }
            continue;
        }
        const VORA::Tracker::PlainFileContent content = VORA::Tracker::readPlainFile(c.text, summary);
        EXPECT_EQ(content.events.size(), c.events);
        EXPECT_EQ(content.deferred, c.deferred);
        EXPECT_EQ(content.generation.has_value(), c.generation);
    }
    RestoreSummary summary;
    // Text that is not JSON at all fails with the parser's exception type, and an empty file
    // counts as such text.
    EXPECT_THROW(VORA::Tracker::readPlainFile("{not json", summary), VORA::Core::VORAJsonException);
    EXPECT_THROW(VORA::Tracker::readPlainFile("", summary), VORA::Core::VORAJsonException);
}

// The reader takes the events one at a time rather than as one tree: it
// must read exactly what the tree of the whole document holds, whatever the
// layout and whatever the texts hold (brackets, quotes, escapes).
TEST(PlainFileFormat, TheEventsReadAreThoseOfTheWholeDocument) {
    const std::string context = kSampleContextJson;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"bracketsInTexts",
         plainFileWith(R"([{"eventName":"a]}[{","timestamp":1,"customAttributes":{"k":"]\\\"}"}},)"
                       R"({"eventName":"b\\\"\\\\","timestamp":2,"extraGoalAttributes":["}",{"x":"["}]}])")},
        {"spacesEverywhere",
         " {\n \"context\" : " + context + " ,\r\n\t\"events\" :\n [ \n" +
             R"( {"eventName" : "c" , "timestamp" : 3} ,  {"eventName":"d","timestamp":4,"externalUserID":"u"} )" +
             "\n ] \n } \n"},
        {"eventsFirst", R"({"events":[{"eventName":"e","timestamp":5}],"context":)" + context + "}"},
        {"escapedKey", R"({"context":)" + context + R"(,"\u0065vents":[{"eventName":"f","timestamp":6}]})"},
        {"twoEventsKeys",
         R"({"context":)" + context + R"(,"events":[{"eventName":"g","timestamp":7}],"events":[]})"},
        {"elementsNotObjects", plainFileWith(R"([1,"two",null,[3],{"eventName":"h","timestamp":8}])")},
        {"damagedEntry",
         plainFileWith(R"([{"eventName":"i","timestamp":9,"externalUserID":5},{"eventName":"j","timestamp":10}])")},
        {"emptyEvents", plainFileWith(" [ ] ")},
        {"previousDesign", R"({"context":)" + context + R"(,"deferred":1,"events":[{"eventName":"k","timestamp":11}],)" +
                               R"("generation":3})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        RestoreSummary treeSummary;
        // Both ways have to parse under the same rules, so the tree gets the saved file's member
        // list and depth limit.
        JsonValue tree = JsonValue::parse(text, VORA::Tracker::backupTextMembers(), VORA::Tracker::kSavedMaxDepth);
        const std::vector<QueuedEvent> expected =
            VORA::Tracker::savedEventsOf(std::move(tree.at("events")), treeSummary);

        RestoreSummary summary;
        const VORA::Tracker::PlainFileContent content = VORA::Tracker::readPlainFile(text, summary);
        // Damage has to agree too: where an account is the number 5 or an element is no object,
        // both ways must count it alike and describe the first case in the same words.
        EXPECT_EQ(summary.damaged, treeSummary.damaged);
        EXPECT_EQ(summary.firstDamage, treeSummary.firstDamage);
        // Stops here when the sizes differ, since the loop runs over expected and would index past
        // the end of a shorter result.
        ASSERT_EQ(content.events.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(content.events[i].eventName, expected[i].eventName) << i;
            EXPECT_EQ(content.events[i].timestamp, expected[i].timestamp) << i;
            EXPECT_EQ(content.events[i].customAttributes, expected[i].customAttributes) << i;
            EXPECT_EQ(content.events[i].extraGoalAttributes, expected[i].extraGoalAttributes) << i;
            EXPECT_EQ(content.events[i].account, expected[i].account) << i;
        }
    }
}

// A document the parser refuses is refused whole, with the parser's own
// words, wherever in it the fault lies.
TEST(PlainFileFormat, ADocumentThatIsNotJsonIsRefusedWhole) {
    const std::string good = R"({"eventName":"a","timestamp":1})";
    // plainFileWith adds a final brace, which shapes some of the faults: in cutShortElement it
    // closes entry b and leaves the array and the document open. In badElement the number 01 is
    // refused because JSON allows no leading zero.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"badElement", plainFileWith("[" + good + R"(,{"eventName":"b","timestamp":01}])")},
        {"cutShortElement", plainFileWith("[" + good + R"(,{"eventName":"b")")},
        {"junkAfter", plainFileWith("[" + good + "]") + " x"},
        {"arrayClosedByABrace", plainFileWith("[" + good + "," + good + "}")},
        {"tooDeep", plainFileWith("[" + std::string(300, '[') + std::string(300, ']') + "]")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // The expected words are taken from parsing the whole text at run time, so a change in the
        // parser's messages needs no change here.
        std::string expected;
        try {
            JsonValue::parse(text, VORA::Tracker::backupTextMembers(), VORA::Tracker::kSavedMaxDepth);
        } catch (const VORA::Core::VORAJsonException& e) {
            expected = e.what();
        }
        // A case the parser accepted would leave this empty, with no refusal to compare against.
        ASSERT_FALSE(expected.empty());
        RestoreSummary summary;
        try {
            VORA::Tracker::readPlainFile(text, summary);
            ADD_FAILURE() << "read";
        } catch (const VORA::Core::VORAJsonException& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    // An entry nested just within the depth the file allows is read, one
    // level more and the file is refused, as the whole document's parse says.
    int readDepths = 0;
    int refusedDepths = 0;
    // The document, the events array and the entry take three levels before the first bracket, so
    // the limit is met with fewer than kSavedMaxDepth brackets. Nine depths, from 6 under to 2
    // over, reach both sides of it.
    for (int depth = VORA::Tracker::kSavedMaxDepth - 6; depth <= VORA::Tracker::kSavedMaxDepth + 2; ++depth) {
        SCOPED_TRACE(depth);
        const std::string text = plainFileWith(R"([{"eventName":"deep","timestamp":1,"nested":)" +
                                               std::string(depth, '[') + std::string(depth, ']') + "}]");
        bool tree = true;
        try {
            JsonValue::parse(text, VORA::Tracker::backupTextMembers(), VORA::Tracker::kSavedMaxDepth);
        } catch (const VORA::Core::VORAJsonException&) {
            tree = false;
        }
        RestoreSummary summary;
        bool read = true;
        try {
            // An accepted file must also yield its entry; a reader that silently skipped the deep
            // one would fail here.
            EXPECT_EQ(VORA::Tracker::readPlainFile(text, summary).events.size(), 1u);
        } catch (const VORA::Core::VORAJsonException&) {
            read = false;
        }
        EXPECT_EQ(read, tree);
        // The conditional yields the counter itself, so one increment serves both.
        ++(read ? readDepths : refusedDepths);
    }
    // Both counters must have moved: if all nine depths ended the same way, read and tree would
    // agree without the limit ever being crossed.
    EXPECT_GT(readDepths, 0);
    EXPECT_GT(refusedDepths, 0);
}

}  // namespace
