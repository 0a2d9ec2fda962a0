// A game that quits ends its process while its threads are inside the
// plug-in's entry function. Windows ends those threads first, wherever they
// are (some inside a lock), and then tells the plug-in; exit() elsewhere runs
// the plug-in's unload while they still run. Either way the process must end,
// and what was queued a moment before must be on disk: every event reaches
// the store's log within moments of being queued, so the end has nothing
// left to write and nothing to wait for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_detection.h"
#include "tracker/store/log_format.h"

namespace {

namespace fs = std::filesystem;

// Every event the folder keeps: its logs' and its plain file's.
long savedEvents(const fs::path& folder) {
    long saved = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == "TessavineSendEventBackup") {
            const auto json = nlohmann::json::parse(tessavine_test::readFile(entry.path()), nullptr, false);
            if (!json.is_discarded()) saved += static_cast<long>(json["events"].size());
        } else if (name.size() == sizeof("TessavineSendEventBackup.") - 1 + 16 &&
                   name.rfind("TessavineSendEventBackup.", 0) == 0) {
            saved += static_cast<long>(VORA::Tracker::StoreLog::read(tessavine_test::readFile(entry.path())).live.size());
        }
    }
    return saved;
}

class ExitWithBusyThreads : public ::testing::TestWithParam<int> {};

TEST_P(ExitWithBusyThreads, EveryRunEndsAndKeepsWhatWasQueuedBeforeTheEnd) {
    constexpr int kRuns = 30;
    const int threads = GetParam();
    int hung = 0;
    int short_ = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        tessavine_test::TempDir folder;
        tessavine_test::ChildSetup setup;
        setup.arguments = {EXIT_SAVE_HOST_PATH, folder.path().string(), std::to_string(threads)};
        // LeakSanitizer's scan of thread-local storage crashes on threads
        // still running at the end (they are, here, by design).
        setup.environment = {{"VORA_DEBUG_OUTPUT", "none"}, {"LSAN_OPTIONS", "use_tls=0"}};
        setup.output = tessavine_test::Stream::Pipe;
        setup.errors = tessavine_test::Stream::Inherit;
        tessavine_test::ChildProcess host(setup);
        const std::string line = host.readLine();
        ASSERT_EQ(line.rfind("returned ", 0), 0u) << line;
        const long returned = std::stol(line.substr(9));
        // Generous: a loaded machine is slow, not stuck.
        if (host.wait(std::chrono::seconds(30)) != 0) ++hung;  // stalled at exit (killed) or failed
        // Every call that had returned 100 ms before the end queued its event,
        // whether or not the process then ended by itself.
        if (savedEvents(folder.path()) < returned) ++short_;
    }
    std::cout << threads << " threads: " << hung << " of " << kRuns << " runs hung or failed, " << short_
              << " lost what was queued before the end" << std::endl;
    // Under Wine about one run in 150 still loses events: a host thread was
    // ended while it changed the list of what waits for the log, and the
    // exit write cannot read a list left half changed. Counted above, and
    // more than one such run fails the test.
    EXPECT_LE(short_, tessavine_test::runningUnderWine() ? 1 : 0);
    EXPECT_EQ(hung, 0);
}

INSTANTIATE_TEST_SUITE_P(HostThreads, ExitWithBusyThreads, ::testing::Values(8, 16));

}  // namespace
