// The ways a peer process that holds a file can let it go, for the tests
// that check a lock goes with its holder however the holder goes. `Peer`
// answers "close" with "closed", ends on "exit", and has process().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tessavine_test {

template <typename Peer>
struct HolderEnd {
    const char* name;
    std::function<void(Peer&)> end;
};

template <typename Peer>
std::vector<HolderEnd<Peer>> holderEnds(std::chrono::milliseconds patience) {
    return {
        HolderEnd<Peer>{"close", [](Peer& peer) { ASSERT_EQ(peer.ask("close"), "closed"); }},
        // Ends without closing anything itself.
        HolderEnd<Peer>{"exit",
                        [patience](Peer& peer) {
                            peer.send("exit");
                            EXPECT_EQ(peer.process().wait(patience), 0);
                        }},
        // SIGKILL, TerminateProcess: as a crash ends it.
        HolderEnd<Peer>{"kill", [](Peer& peer) { peer.process().kill(); }},
    };
}

template <typename Peer>
void PrintTo(const HolderEnd<Peer>& end, std::ostream* out) {
    *out << end.name;
}

// Test names by the way of ending.
struct HolderEndName {
    template <typename Peer>
    std::string operator()(const ::testing::TestParamInfo<HolderEnd<Peer>>& info) const {
        return info.param.name;
    }
};

}  // namespace tessavine_test
