// What the receiver writes of each arrival, byte for byte: the record file's
// line and the live page's row and detail. Scripts and the page read them.
#include "tools/receiver/request_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/receiver/live_feed.h"

namespace {

using tessavine_loopback::LoopbackRequest;
using tessavine_receiver::LiveFeed;
using tessavine_receiver::RequestHandler;

constexpr char kDocument[] =
    R"({"appid":"app","body_data":{"app":{"packageName":"app","version":"1.0"},)"
    R"("device":{"alias":{"analyticsId":"an","appId":"app","did":"d","serverId":"s","voraCountry":"KR"},)"
    R"("deviceUUID":"9e27225e-9ed5-3302-8135-e2919391b88c","osName":"Windows","osVersion":"10","platform":"steam"},)"
    R"("eventData":{"goal":{"category":"level_up","customAttributes":{"b":"\u00e9\u0001","a":[1.5,-2]}}},)"
    R"("user":{"externalUserID":"u-1"}}})";

// Only these three fields are set; the rest of the request keeps its defaults.
LoopbackRequest post(const std::string& target, const std::string& body) {
    LoopbackRequest request;
    request.method = "POST";
    request.target = target;
    request.body = body;
    return request;
}

// The clock time of a row, which no test can know.
std::string withoutTime(const std::string& text) {
    // The pattern is strict, down to three digits of milliseconds. A time in another form is not
    // replaced, so the row then differs from the expected one and the test fails.
    return std::regex_replace(text, std::regex(R"("time":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}")"),
                              R"("time":"T")");
}

// The cases run in order through one handler and one feed, so their order matters: the expected
// rows carry seq 1, 2 and 3, and only the first opens a session.
TEST(RequestHandlerOutput, RecordLinesRowsAndDetailsKeepTheirBytes) {
    struct Case {
        const char* name;
        LoopbackRequest request;
        // The detail's fields plus the findings, each finding flattened to one string: the event,
        // a colon, the field and the text.
        const char* record;
        // Here a finding stays an object with field, severity and text, and the time is masked as
        // T.
        const char* row;
        const char* detail;
    };
    // In the second body the quote-a-quote part hides two bad bytes, FF and C3, and each becomes
    // its own U+FFFD (EF BF BD); the 10 bytes reported are those before the replacement. In the
    // third target E2 82 is one cut-off sequence and becomes a single U+FFFD. Byte 01 is escaped,
    // 7F is written as it is.
    const Case cases[] = {
        {"document", post("/attribution/tessavine", kDocument),
         "{\"document\":{\"appid\":\"app\",\"body_data\":{\"app\":{\"packageName\":\"app\",\"version\":\"1.0\"},\"device\":{\"alias\":{\"analyticsId\":\"an\",\"appId\":\"app\",\"did\":\"d\",\"serverId\":\"s\",\"voraCountry\":\"KR\"},\"deviceUUID\":\"9e27225e-9ed5-3302-8135-e2919391b88c\",\"osName\":\"Windows\",\"osVersion\":\"10\",\"platform\":\"steam\"},\"eventData\":{\"goal\":{\"category\":\"level_up\",\"customAttributes\":{\"a\":[1.5,-2],\"b\":\"\xC3\xA9\\u0001\"}}},\"user\":{\"externalUserID\":\"u-1\"}}},\"findings\":[\"level_up: body_data.device.deviceUUID is not the name-based UUID of \\\"did\\\" \\\"d\\\" (that is dfa8d2bf-bda9-379c-b151-8ed024715dc1): \\\"did\\\" changed without a new \\\"InitTracker\\\"\"],\"method\":\"POST\",\"session\":1,\"status\":200,\"target\":\"/attribution/tessavine\",\"zone\":\"sandbox\"}",
         "{\"account\":\"u-1\",\"app\":\"app\",\"device\":\"d\",\"event\":\"level_up\",\"findings\":[{\"field\":\"body_data.device.deviceUUID\",\"severity\":\"warning\",\"text\":\"is not the name-based UUID of \\\"did\\\" \\\"d\\\" (that is dfa8d2bf-bda9-379c-b151-8ed024715dc1): \\\"did\\\" changed without a new \\\"InitTracker\\\"\"}],\"goal\":{\"category\":\"level_up\",\"customAttributes\":{\"a\":[1.5,-2],\"b\":\"\xC3\xA9\\u0001\"}},\"seq\":1,\"session\":1,\"sessionStart\":true,\"status\":200,\"time\":\"T\",\"zone\":\"sandbox\"}",
         "{\"document\":{\"appid\":\"app\",\"body_data\":{\"app\":{\"packageName\":\"app\",\"version\":\"1.0\"},\"device\":{\"alias\":{\"analyticsId\":\"an\",\"appId\":\"app\",\"did\":\"d\",\"serverId\":\"s\",\"voraCountry\":\"KR\"},\"deviceUUID\":\"9e27225e-9ed5-3302-8135-e2919391b88c\",\"osName\":\"Windows\",\"osVersion\":\"10\",\"platform\":\"steam\"},\"eventData\":{\"goal\":{\"category\":\"level_up\",\"customAttributes\":{\"a\":[1.5,-2],\"b\":\"\xC3\xA9\\u0001\"}}},\"user\":{\"externalUserID\":\"u-1\"}}},\"method\":\"POST\",\"session\":1,\"status\":200,\"target\":\"/attribution/tessavine\",\"zone\":\"sandbox\"}"},
        {"not JSON, not UTF-8", post("/attribution/tessavine", "{\"a\xFF\xC3\" \x01 \x7f"),
         "{\"body\":\"{\\\"a\xEF\xBF\xBD\xEF\xBF\xBD\\\" \\u0001 \x7F\",\"findings\":[\"(not JSON): body is not JSON (10 bytes)\"],\"method\":\"POST\",\"status\":400,\"target\":\"/attribution/tessavine\",\"zone\":\"sandbox\"}",
         "{\"event\":\"(not JSON)\",\"findings\":[{\"field\":\"body\",\"severity\":\"wire\",\"text\":\"is not JSON (10 bytes)\"}],\"seq\":2,\"status\":400,\"time\":\"T\",\"zone\":\"sandbox\"}",
         "{\"body\":\"{\\\"a\xEF\xBF\xBD\xEF\xBF\xBD\\\" \\u0001 \x7F\",\"method\":\"POST\",\"status\":400,\"target\":\"/attribution/tessavine\",\"zone\":\"sandbox\"}"},
        {"another path", post("/other?\xE2\x82", ""),
         "{\"body\":\"\",\"findings\":[\"(no document): request \\\"POST /other?\xEF\xBF\xBD\\\" is not a POST to /attribution/tessavine\"],\"method\":\"POST\",\"status\":404,\"target\":\"/other?\xEF\xBF\xBD\",\"zone\":\"sandbox\"}",
         "{\"event\":\"(no document)\",\"findings\":[{\"field\":\"request\",\"severity\":\"wire\",\"text\":\"\\\"POST /other?\xEF\xBF\xBD\\\" is not a POST to /attribution/tessavine\"}],\"seq\":3,\"status\":404,\"time\":\"T\",\"zone\":\"sandbox\"}",
         "{\"body\":\"\",\"method\":\"POST\",\"status\":404,\"target\":\"/other?\xEF\xBF\xBD\",\"zone\":\"sandbox\"}"},
    };
    // Declared first and so destroyed last: the folder outlives the handler that has the record
    // file open in it.
    tessavine_test::TempDir folder;
    const auto record = folder.path() / "record.jsonl";
    std::ostringstream out;
    // Declared before the handler, which is given its address, so that it is destroyed after it.
    LiveFeed feed;
    tessavine_receiver::HandlerSettings settings;
    RequestHandler handler(settings, out, &feed);
    ASSERT_TRUE(handler.openRecord(record.string()));
    std::uint64_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler.handle("sandbox", c.request);
        ++seq;
        // Opened afresh for each case and read to the end, so the line must have reached the file
        // by the time handle() returns. A file that can't be read leaves the last line empty,
        // which matches no case.
        std::ifstream in(record, std::ios::binary);
        std::string line;
        std::string last;
        while (std::getline(in, line)) last = line;
        EXPECT_EQ(last, c.record);
        // Asks for what follows the previous number: for the first case next(0) must give just row
        // 1. No wait is needed, as handle() has already published the row.
        const auto rows = feed.next(seq - 1, std::chrono::milliseconds(0));
        // Fatal, because front() below needs a row.
        ASSERT_TRUE(rows && rows->size() == 1);
        EXPECT_EQ(withoutTime(rows->front().second), c.row);
        // A missing detail shows up as "none", which equals no expected text.
        EXPECT_EQ(feed.detail(seq).value_or("none"), c.detail);
    }
}

TEST(RequestHandlerHistory, LargeRequestsAreKeptWithinTheByteLimitOldestOutFirst) {
    // 3 MiB, or 3145728 bytes, against twelve requests of a little over 1 MiB each, so most of
    // them must be dropped.
    constexpr std::size_t kLimit = 3 << 20;
    constexpr int kRequests = 12;
    std::ostringstream out;
    LiveFeed feed(10000, kLimit);
    tessavine_receiver::HandlerSettings settings;
    settings.historyBytes = kLimit;
    RequestHandler handler(settings, out, &feed);
    const std::string pad(1 << 20, 'x');
    // Counts from 1 so that the number in the category equals the row's seq in the feed.
    for (int i = 1; i <= kRequests; ++i) {
        const std::string document = "{\"body_data\":{\"eventData\":{\"goal\":{\"category\":\"e" + std::to_string(i) +
                                     "\",\"pad\":\"" + pad + "\"}}}}";
        handler.handle("sandbox", post("/attribution/tessavine", document));
    }
    // The check mode's history: the newest, as many as fit.
    const auto kept = handler.arrivals();
    ASSERT_FALSE(kept.empty());
    // Counts the padding alone, which is less than an arrival really holds: three pads come to
    // exactly the limit, a fourth would fail.
    EXPECT_LE(kept.size() * pad.size(), kLimit);
    EXPECT_EQ(kept.back().event, "e" + std::to_string(kRequests));
    // With the check on the newest, this shows that the oldest went first: if two are kept, the
    // front must be e11 (12 - 2 + 1).
    EXPECT_EQ(kept.front().event, "e" + std::to_string(kRequests - static_cast<int>(kept.size()) + 1));
    EXPECT_EQ(handler.droppedArrivals(), kRequests - kept.size());
    // No arrival may have been dropped for another reason than its bytes.
    EXPECT_EQ(handler.droppedForBytes(), handler.droppedArrivals());
    // The live page's: a row and a detail each hold the megabyte.
    const auto rows = feed.next(0, std::chrono::milliseconds(0));
    ASSERT_TRUE(rows && !rows->empty());
    EXPECT_EQ(rows->back().first, static_cast<std::uint64_t>(kRequests));
    std::size_t bytes = 0;
    // Row and detail count against one limit. Together they take over 2 MiB for one arrival, so
    // two arrivals would pass 4 MiB and only one fits.
    for (const auto& [seq, text] : *rows) bytes += text.size() + feed.detail(seq).value_or("").size();
    EXPECT_LE(bytes, kLimit);
    // A detail must go along with its row: if row 12 alone is left, detail 11 has to be gone.
    EXPECT_FALSE(feed.detail(rows->front().first - 1).has_value()) << "the one before the oldest has gone";
}

}  // namespace
