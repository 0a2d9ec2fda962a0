// The texts of the backup store, byte for byte: older builds and the tools
// read them, and a restart must find what the last run wrote.
#include "tracker/backup_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "tracker/queued_event.h"
#include "tracker/tessavine_revenue_data.h"

namespace {

using VORA::Tracker::QueuedEvent;
using VORA::Tracker::TessavineRevenueData;

// The fields try the printing rules: a negative count, a price that a float cannot hold exactly,
// UTF-8 text and a quote that must come out escaped.
std::shared_ptr<const TessavineRevenueData> purchase() {
    auto revenue = std::make_shared<TessavineRevenueData>();
    revenue->itemCount = -3;
    revenue->pid = "p1";
    // The entry carries this float widened to double, so the expected text has 4.989999771118164
    // and not 4.99.
    revenue->price = 4.99f;
    // The literal is split before its last letter because a hex escape takes every hex digit that
    // follows: "\xA9e" would be read as one escape.
    revenue->title = "\xC3\x89p\xC3\xA9" "e";
    revenue->currency = "KRW";
    revenue->refId = "r\"1";
    return revenue;
}

TEST(BackupFormat, EntriesKeepTheirBytesAndTheirMeasure) {
    struct Case {
        const char* name;
        QueuedEvent event;
        const char* entry;
    };
    QueuedEvent plain{1700000000000, "first"};
    QueuedEvent attributes{-1, "q\"\\\n\xC3\xA9"};
    // Both attribute members hold ready JSON text that goes into the entry as it stands, so the
    // quotes around goal belong to the value. Left unset, as in the plain event, they print as
    // null.
    attributes.customAttributes = R"({"a":[1,2.5],"b":"x"})";
    attributes.extraGoalAttributes = R"("goal")";
    // Together with the minimum in the purchase case, this holds the timestamp to exact 64-bit
    // digits, which a detour through double would lose.
    QueuedEvent account{std::numeric_limits<std::int64_t>::max(), "signed"};
    account.account = "user \x01";
    QueuedEvent bought{std::numeric_limits<std::int64_t>::min(), "tessavine.ecommerce.order.completed"};
    bought.account = "u";
    bought.revenue = purchase();
    // The keys stand in byte order. "externalUserID" and "revenue" appear only when the event has
    // an account or a revenue, while the two attribute keys are written even when there is nothing
    // in them.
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
        std::string text = "[";
        VORA::Tracker::appendBackupEntry(text, c.event);
        EXPECT_EQ(text, std::string("[") + c.entry);
        EXPECT_EQ(VORA::Tracker::backupEntrySize(c.event), text.size());  // its comma for the bracket
        std::string line;
        // The flag picks the second character of the line: true gives F here, false gives B in the
        // journal test below. The lane letter follows it unchanged.
        VORA::Tracker::appendJournalAdd(line, c.event, true, 'P');
        EXPECT_EQ(line, std::string("+FP") + c.entry + "\n");
    }
}

TEST(BackupFormat, JournalLinesKeepTheirBytes) {
    std::string text;
    // This is 2^53 + 1, the first whole number a double cannot hold; printed by way of a double it
    // would end in 992.
    VORA::Tracker::appendJournalHeader(text, 9007199254740993ULL);
    VORA::Tracker::appendJournalAdd(text, QueuedEvent{2, "e"}, false, 'D');
    VORA::Tracker::appendJournalRemove(text, 'R');
    VORA::Tracker::appendJournalClear(text);
    VORA::Tracker::appendJournalCommit(text);
    EXPECT_EQ(text,
              "#9007199254740993\n"
              R"(+BD{"customAttributes":null,"eventName":"e","extraGoalAttributes":null,"timestamp":2})"
              "\n-R\nC\n=\n");
}

TEST(BackupFormat, TheFileTextInBothFormsWholeOrInPieces) {
    VORA::Tracker::TessavineContext context;
    context.did = "d\"1";
    context.appId = "app";
    context.zoneType = -2;
    context.voraCountry = "\xED\x95\x9C";
    using Lane = VORA::Tracker::BackupFileText::LaneEvents;
    const auto ref = [](std::int64_t timestamp, const char* name) {
        return std::make_shared<const QueuedEvent>(QueuedEvent{timestamp, name});
    };
    const Lane deferred = {ref(1, "held")};
    QueuedEvent bought{2, "bought"};
    bought.revenue = purchase();
    const Lane purchases = {std::make_shared<const QueuedEvent>(bought)};
    Lane many;
    // One such entry is 87 bytes, so forty of them make about 3.5 KB and the text cannot fit in a
    // few pieces of 500.
    for (int i = 0; i < 40; ++i) many.push_back(ref(10 + i, "ready"));
    const Lane ready = many;

    // The expected list is built with appendBackupEntry, whose bytes the first test pins. The
    // lanes follow one another as deferred, purchases, ready, with commas only between events.
    std::string events;
    for (const Lane* lane : {&deferred, &purchases, &ready}) {
        for (const auto& event : *lane) {
            if (!events.empty()) events += ',';
            VORA::Tracker::appendBackupEntry(events, *event);
        }
    }
    const std::string contextText =
        "{\"analyticsId\":\"\",\"appVersion\":\"\",\"appid\":\"app\",\"deviceUUID\":\"\",\"did\":\"d\\\"1\","
        "\"externalUserID\":\"\",\"launchPlatform\":\"\",\"serverId\":\"\",\"voraCountry\":\"\xED\x95\x9C\",\"zone\":-2}";
    const std::string plain = "{\"context\":" + contextText + ",\"events\":[" + events + "]}";
    // Passing a generation adds two keys, "deferred" and "generation", each at its sorted place;
    // without one the text is the plain form above.
    const std::string running =
        "{\"context\":" + contextText + ",\"deferred\":1,\"events\":[" + events + "],\"generation\":9223372036854775807}";
    EXPECT_EQ(VORA::Tracker::BackupFileText(context, deferred, purchases, ready).whole(), plain);
    const std::uint64_t generation = 0x7fffffffffffffffULL;
    EXPECT_EQ(VORA::Tracker::BackupFileText(context, deferred, purchases, ready, generation).whole(), running);
    EXPECT_EQ(VORA::Tracker::BackupFileText(context, Lane(), Lane(), Lane()).whole(),
              "{\"context\":" + contextText + ",\"events\":[]}");

    // Handed to the disk a piece at a time, each piece taken away once given.
    VORA::Tracker::BackupFileText text(context, deferred, purchases, ready, generation);
    std::string whole;
    std::string piece;
    int pieces = 0;
    // The call that returns false may still have delivered the last bytes, so the piece is added
    // before the result is looked at, and that call is counted too.
    for (bool more = true; more; ++pieces) {
        piece.clear();
        more = text.next(piece, 500);
        whole += piece;
    }
    EXPECT_EQ(whole, running);
    EXPECT_GT(pieces, 3);
    // Asking again after the end must go on answering false rather than start over.
    EXPECT_FALSE(text.next(piece, 500));
}

}  // namespace
