// A game that quits ends its process while its threads are inside the
// plug-in's entry function; Windows ends those threads first, wherever they
// are, and then runs the plug-in's exit save. It must write what was queued
// every time, whatever locks the ended threads held.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(ExitWithBusyThreads, EveryRunSavesWhatWasQueued) {
    constexpr int kRuns = 20;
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
        ASSERT_EQ(host.wait(), 0) << line;
        ASSERT_EQ(line.rfind("returned ", 0), 0u) << line;
        const long returned = std::stol(line.substr(9));

        const fs::path backup = folder.path() / "TessavineSendEventBackup";
        ASSERT_TRUE(fs::exists(backup)) << "no backup written at exit";
        const auto saved = nlohmann::json::parse(tessavine_test::readFile(backup));
        // Every call that had returned before the exit queued its event.
        EXPECT_GE(static_cast<long>(saved.at("events").size()), returned);
    }
}

}  // namespace
