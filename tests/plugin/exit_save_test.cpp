// A game that quits ends its process while its threads are inside the
// plug-in's entry function; Windows ends those threads first, wherever they
// are, and then runs the plug-in's exit save, which takes no lock a host
// command holds but the queue's (held for a push). A thread ended while it
// held that one costs the run its save; Wine, whose process exit can also
// stall in the system's own code, makes that rarer than one run in twenty
// here, where an exit save that waited for the handler or facade locks
// lost about half of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(ExitWithBusyThreads, NearlyEveryRunSavesWhatWasQueued) {
    constexpr int kRuns = 20;
    constexpr int kMostLost = 4;
    int lost = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        tessavine_test::TempDir folder;
        const fs::path plugin = folder.path() / fs::path(EXIT_SAVE_PLUGIN_PATH).filename();
        fs::copy_file(EXIT_SAVE_PLUGIN_PATH, plugin);
        tessavine_test::ChildSetup setup;
        setup.arguments = {EXIT_SAVE_HOST_PATH, plugin.string()};
        setup.environment = {{"VORA_DEBUG_OUTPUT", "none"}};
        setup.output = tessavine_test::Stream::Pipe;
        setup.errors = tessavine_test::Stream::Inherit;
        tessavine_test::ChildProcess host(setup);
        const std::string line = host.readLine();
        ASSERT_EQ(line.rfind("returned ", 0), 0u) << line;
        const long returned = std::stol(line.substr(9));
        if (host.wait(std::chrono::seconds(20)) != 0) {
            ++lost;  // stalled at exit (killed) or failed
            continue;
        }
        const fs::path backup = folder.path() / "TessavineSendEventBackup";
        if (!fs::exists(backup)) {
            ++lost;
            continue;
        }
        const auto saved = nlohmann::json::parse(tessavine_test::readFile(backup));
        // Every call that had returned before the exit queued its event.
        EXPECT_GE(static_cast<long>(saved.at("events").size()), returned);
    }
    std::cout << lost << " of " << kRuns << " runs left no backup" << std::endl;
    EXPECT_LE(lost, kMostLost);
}

}  // namespace
