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

std::shared_ptr<const TessavineRevenueData> purchase() {
    auto revenue = std::make_shared<TessavineRevenueData>();
    revenue->itemCount = -3;
    revenue->pid = "p1";
    revenue->price = 4.99f;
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
    attributes.customAttributes = R"({"a":[1,2.5],"b":"x"})";
    attributes.extraGoalAttributes = R"("goal")";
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
        std::string text = "[";
        VORA::Tracker::appendBackupEntry(text, c.event);
        EXPECT_EQ(text, std::string("[") + c.entry);
        EXPECT_EQ(VORA::Tracker::backupEntrySize(c.event), text.size());  // its comma for the bracket
        std::string line;
        VORA::Tracker::appendJournalAdd(line, c.event, true, 'P');
        EXPECT_EQ(line, std::string("+FP") + c.entry + "\n");
    }
}

TEST(BackupFormat, JournalLinesKeepTheirBytes) {
    std::string text;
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

}  // namespace
