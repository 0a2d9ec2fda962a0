/*
 * Drives Singleton through Counted, which counts its constructions and destructions and can be
 * told to fail. The counters are globals shared by all the tests, so the fixture resets them
 * before each one.
 */
#include "core/http/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using VORA::Core::Singleton;

std::atomic<int> constructed{0};
std::atomic<int> destroyed{0};
// How many of the next constructions throw; each failure uses one up, so 1 means fail once, then
// succeed.
std::atomic<int> failuresLeft{0};

class Counted : public Singleton<Counted> {
public:
    Counted() {
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("construction failed");
        }
        ++constructed;
    }
    ~Counted() { ++destroyed; }
};

class SingletonTest : public testing::Test {
protected:
    void SetUp() override {
        // Comes before the resets: ending a leftover instance runs ~Counted, which would otherwise
        // leave destroyed at 1.
        Counted::destroyInstance();
        constructed = 0;
        destroyed = 0;
        failuresLeft = 0;
    }
    void TearDown() override { Counted::destroyInstance(); }
};

TEST_F(SingletonTest, ConcurrentFirstCallersGetOneInstance) {
    std::vector<std::shared_ptr<Counted>> seen(16);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read after the joins, so the vector
    // needs no lock.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = Counted::getInstance(); });
    for (auto& thread : threads) thread.join();
    for (const auto& instance : seen) EXPECT_EQ(instance, seen.front());
    EXPECT_EQ(constructed.load(), 1);
}

TEST_F(SingletonTest, FailedConstructionStoresNothingAndIsTriedAgain) {
    failuresLeft = 1;
    EXPECT_THROW(Counted::getInstance(), std::runtime_error);
    EXPECT_EQ(constructed.load(), 0);
    const auto instance = Counted::getInstance();
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(constructed.load(), 1);
}

TEST_F(SingletonTest, DestroyInstanceLetsTheLastUserFinish) {
    auto held = Counted::getInstance();
    // Drops only the singleton's own reference; held still keeps the object alive.
    Counted::destroyInstance();
    EXPECT_EQ(destroyed.load(), 0);  // still in use
    held.reset();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_NE(Counted::getInstance(), nullptr);
    EXPECT_EQ(constructed.load(), 2);
}

}  // namespace
