/*
 * Builds JSON texts by joining string literals, with no JSON library and no escaping. The
 * functions share no state and give the same text for the same arguments, so repeated runs work on
 * identical input. Two of them aim at a size: sendEventCommand pads one attribute, and eventBody
 * adds records until it is near the requested length.
 */
#include "bench/event_texts.h"

#include <cstdio>
#include <stdexcept>

namespace tessavine_bench {

std::string sendEventCommand(unsigned sequence) {
    char number[16];
    // The modulo keeps the number at eight digits, so the length stays fixed: 42 gives 00000042,
    // and 100000000 wraps to 00000000.
    std::snprintf(number, sizeof number, "%08u", sequence % 100000000u);
    const std::string head =
        R"({"event":"SendEvent","body":{"eventName":"level_complete","customAttributes":{)"
        R"("level":12,"stage":"forest_03","score":48210,"durationSec":312.5,"difficulty":"hard",)"
        R"("retries":2,"firstClear":true,"sequence":")" +
        std::string(number) + R"(","session":")";
    const std::string tail =
        R"("},"moduleSpecificAttributes":{"channel":"main","partner":"store"}}})";
    const std::size_t wanted = 300;
    // Both sizes are unsigned, so without this check a longer template would make the padding
    // length below wrap to a huge value.
    if (head.size() + tail.size() > wanted) throw std::logic_error("event template too long");
    std::string session(wanted - head.size() - tail.size(), 'a');
    // The step of 7 shares no factor with 16, so sixteen hex digits pass before the pattern
    // repeats; it starts 3a18.
    for (std::size_t i = 0; i < session.size(); ++i) session[i] = "0123456789abcdef"[(i * 7 + 3) % 16];
    return head + session + tail;
}

std::string initTrackerCommand(const std::map<std::string, std::string>& settings) {
    std::string config = R"("appId":"bench-app","appVersion":"1.0.0","zoneType":0)";
    // Names and values go in unescaped, so they must hold no quotes or backslashes. {"SendWindow",
    // "8"} adds ,"win:SendWindow":"8", and the map yields settings in key order.
    for (const auto& [name, value] : settings) config += ",\"win:" + name + "\":\"" + value + "\"";
    return R"({"event":"InitTracker","body":{"did":"bench-device","analyticsId":"an-1",)"
           R"("serverId":"srv-1","voraCountry":"KR","platform":"steam","config":{)" +
           config + "}}}";
}

std::string signInCommand() {
    return R"({"event":"SuccessSignIn","body":{"data":{"accountId":"player-1"}}})";
}

std::string signOutCommand() { return R"({"event":"SuccessSignOut"})"; }

std::string eventBody(std::size_t approximateBytes) {
    std::string items;
    // The 400 bytes leave room for the enclosing text and the last record; a request of 400 or
    // less yields an empty array.
    for (unsigned i = 0; items.size() + 400 < approximateBytes; ++i) {
        char item[256];
        std::snprintf(item, sizeof item,
                      R"(%s{"id":"item_%04u","name":"%s","count":%u,"price":%u.%02u,)"
                      R"("equipped":%s,"tags":["%s","lvl%u"]})",
                      i == 0 ? "" : ",", i, (i % 3 == 0) ? "Épée de fer" : "iron_sword", i % 7 + 1,
                      i % 50, (i * 37) % 100, (i % 2) ? "true" : "false", (i % 4 == 0) ? "rare" : "common",
                      i % 60);
        items += item;
    }
    return R"({"eventName":"inventory_snapshot","customAttributes":{"player":{"name":"Łucja","level":58,)"
           R"("guild":null,"ratio":0.8125,"premium":true},"items":[)" +
           items + R"(]},"moduleSpecificAttributes":{"channel":"main","build":"2024.11.3"}})";
}

}  // namespace tessavine_bench
