/*
 * Checks the FileSystem queries for program, user and temporary folders, the listing of libraries
 * in a folder and the creation date of a file. Expected values come from sources outside the
 * library, such as /proc/self/exe, the password database or a temporary tree built by the test.
 * The user and temporary folder tests set the environment variables first and query afterwards, so
 * they rely on the library reading the environment at the time of the call. The table-driven tests
 * trace the case's name or input, so a failure shows which row broke.
 */
#include "vora/platform/file_system.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace FileSystem = VORA::Platform::FileSystem;
using tessavine_test::ScopedEnvironment;
using tessavine_test::TempDir;

// The temporary stream is closed at the end of the statement, so the one byte is on disk when this
// returns. The parent folder must already exist.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

TEST(FileSystemTest, BundlePathIsTheLoadedLibrarysFolderNotTheHosts) {
    TempDir temp;
    const fs::path folder = temp.path() / "plugins";
    fs::create_directories(folder);
    tessavine_test::PluginLibrary plugin(folder);
    using PathFunction = fs::path (*)();
    // Symbols are looked up by their mangled C++ names, in which a length precedes each part (10
    // for bundlePath) and B5cxx11 is the libstdc++ ABI tag. Renaming or moving either function
    // means changing these strings too.
    auto bundle = plugin.function<PathFunction>("_ZN4VORA8Platform10FileSystem10bundlePathB5cxx11Ev");
    auto resources = plugin.function<PathFunction>("_ZN4VORA8Platform10FileSystem21mainResourceDirectoryB5cxx11Ev");
    // These must be fatal checks, since the pointers are called below.
    ASSERT_NE(bundle, nullptr);
    ASSERT_NE(resources, nullptr);
    EXPECT_EQ(bundle(), folder);
    EXPECT_EQ(resources(), folder / "resources");
    EXPECT_NE(bundle(), FileSystem::executablePath());
    // Unloading comes last because both function pointers lead into the library's code.
    EXPECT_TRUE(plugin.unload());
}

TEST(FileSystemTest, LibraryLinkedIntoTheExecutableIsInTheExecutablesFolder) {
    const fs::path executableFolder = fs::canonical("/proc/self/exe").parent_path();
    EXPECT_EQ(FileSystem::executablePath(), executableFolder);
    EXPECT_EQ(FileSystem::bundlePath(), executableFolder);
    EXPECT_EQ(FileSystem::mainResourceDirectory(), executableFolder / "resources");
}

TEST(FileSystemTest, UserFoldersFollowTheXdgVariablesAndTheirFallbacks) {
    struct Case {
        const char* name;
        std::optional<std::string> dataHome;
        // Without a value no file is written, which tests the fallback for a missing
        // user-dirs.dirs.
        std::optional<std::string> userDirsLine;  // written to $XDG_CONFIG_HOME/user-dirs.dirs
        std::string applicationSupport;           // "~" stands for HOME
        std::string documents;
    };
    // "$HOME" counts only when a separator or the end of the value follows, so "$HOMEX/d" falls
    // back to ~/Documents. "$HOME/" must lose its separator, because fs::path treats "/h/" and
    // "/h" as different.
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, std::nullopt, "~/.local/share", "~/Documents"},
        {"data home set", "/srv/data", std::nullopt, "/srv/data", "~/Documents"},
        {"relative data home ignored", "relative/data", std::nullopt, "~/.local/share", "~/Documents"},
        {"documents below home", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", "~/.local/share", "~/Papers"},
        {"documents elsewhere", std::nullopt, "XDG_DOCUMENTS_DIR=\"/srv/docs\"", "~/.local/share", "/srv/docs"},
        {"other entries only", std::nullopt, "XDG_MUSIC_DIR=\"$HOME/Music\"", "~/.local/share", "~/Documents"},
        {"exactly home", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME\"", "~/.local/share", "~"},
        {"home and a separator", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/\"", "~/.local/share", "~"},
        {"home only as a prefix", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOMEX/d\"", "~/.local/share", "~/Documents"},
        {"home prefix, nothing after", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOMEX\"", "~/.local/share",
         "~/Documents"},
        {"relative value", std::nullopt, "XDG_DOCUMENTS_DIR=\"Papers\"", "~/.local/share", "~/Documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's user-dirs.dirs from being read by the next.
        TempDir temp;
        const fs::path home = temp.path() / "home";
        const fs::path config = temp.path() / "config";
        fs::create_directories(config);
        if (c.userDirsLine) std::ofstream(config / "user-dirs.dirs") << "# written by a test\n" << *c.userDirsLine << "\n";
        ScopedEnvironment environment;
        environment.set("HOME", home.string());
        environment.set("XDG_DATA_HOME", c.dataHome);
        environment.set("XDG_CONFIG_HOME", config.string());
        auto expand = [&](const std::string& text) {
            // Joined as strings, because fs::path's operator/ would drop home when given the
            // absolute "/Papers". "~/Papers" becomes home + "/Papers", and "~" alone becomes home.
            return text[0] == '~' ? fs::path(home.string() + text.substr(1)) : fs::path(text);
        };
        EXPECT_EQ(FileSystem::homeDirectory(), home);
        EXPECT_EQ(FileSystem::applicationSupportDirectory(), expand(c.applicationSupport));
        EXPECT_EQ(FileSystem::documentDirectory(), expand(c.documents));
    }
}

TEST(FileSystemTest, HomeWithoutHomeVariableComesFromThePasswordDatabase) {
    const passwd* entry = ::getpwuid(::geteuid());
    // A process can run under a user id that has no entry, and then there is no folder to compare
    // with.
    if (entry == nullptr) GTEST_SKIP() << "the effective user has no password entry";
    ScopedEnvironment environment;
    environment.set("HOME", std::nullopt);
    environment.set("XDG_CONFIG_HOME", std::nullopt);
    environment.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(FileSystem::homeDirectory(), fs::path(entry->pw_dir));
    EXPECT_EQ(FileSystem::applicationSupportDirectory(), fs::path(entry->pw_dir) / ".local" / "share");
}

TEST(FileSystemTest, TempDirectoryEndsWithASeparatorAndHasALengthLimit) {
    struct Case {
        std::optional<std::string> tmpdir;
        std::string expected;
    };
    // One slash and 257 letters make 258 bytes, and the added separator 259, which is still
    // accepted. One more letter makes 260, and the result is empty instead of cut short.
    const std::string longest = "/" + std::string(257, 'a');  // 259 with its separator
    const std::vector<Case> cases = {
        {std::nullopt, "/tmp/"},
        {"", "/tmp/"},
        {"/var/tmp", "/var/tmp/"},
        {"/var/tmp/", "/var/tmp/"},
        {longest, longest + "/"},
        {longest + "b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        ScopedEnvironment environment;
        environment.set("TMPDIR", c.tmpdir);
        // Compared as text, since fs::path equality would not notice a doubled separator.
        EXPECT_EQ(FileSystem::tempDirectory().string(), c.expected);
    }
}

class LibraryFolderTest : public ::testing::Test {
protected:
    // a.so, B.SO, c.txt, folder d.so, e.so.bak, link f.so to a file,
    // link g.so to a folder, dangling link h.so, libx.so.1, ".so".
    LibraryFolderTest() : folder_(temp_.path() / "libs") {
        fs::create_directories(folder_ / "d.so");
        for (const char* name : {"a.so", "B.SO", "c.txt", "e.so.bak", "libx.so.1", ".so"}) touch(folder_ / name);
        // The target lies outside the folder and lacks the extension, so f.so can be listed only
        // under the link's own name.
        touch(temp_.path() / "target.bin");
        fs::create_symlink(temp_.path() / "target.bin", folder_ / "f.so");
        fs::create_directories(temp_.path() / "dir");
        fs::create_symlink(temp_.path() / "dir", folder_ / "g.so");
        fs::create_symlink(temp_.path() / "missing", folder_ / "h.so");
    }

    // Directory iteration has no set order. Duplicates stay, so a file listed twice fails the
    // comparison.
    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before folder_, whose initializer uses its path.
    TempDir temp_;
    fs::path folder_;
};

TEST_F(LibraryFolderTest, ListsRegularFilesWithExactlyTheLibraryExtension) {
    // B.SO fails on case, e.so.bak and libx.so.1 have the extensions .bak and .1, and ".so" counts
    // as a name without an extension. d.so and g.so are folders, and h.so leads nowhere.
    const std::vector<std::string> expected = {"a.so", "f.so"};
    EXPECT_EQ(sorted(FileSystem::loadLibrariesFromFolder(folder_)), expected);
    // A link to the folder is followed.
    fs::create_symlink(folder_, temp_.path() / "link");
    EXPECT_EQ(sorted(FileSystem::loadLibrariesFromFolder(temp_.path() / "link")), expected);
}

TEST_F(LibraryFolderTest, MissingFolderOrFileGivesAnEmptyListAndOtherFailuresThrow) {
    EXPECT_TRUE(FileSystem::loadLibrariesFromFolder(temp_.path() / "nothing").empty());
    EXPECT_TRUE(FileSystem::loadLibrariesFromFolder(folder_ / "a.so").empty());
    // A link to itself can't be resolved, which is an error other than "not found" or "not a
    // folder".
    fs::create_symlink(temp_.path() / "loop", temp_.path() / "loop");
    EXPECT_THROW(FileSystem::loadLibrariesFromFolder(temp_.path() / "loop"), fs::filesystem_error);
}

TEST(FileSystemTest, CreationDateIsTheBirthTimeInWholeSecondsOrTheEpoch) {
    using Clock = std::chrono::system_clock;
    TempDir temp;
    // Rounded down to match the result: a file made at 10.9 s reports 10 s, which would seem too
    // early against an unrounded start of 10.7 s.
    const auto before = std::chrono::floor<std::chrono::seconds>(Clock::now());
    touch(temp.path() / "new");
    const auto after = Clock::now();
    const Clock::time_point created = FileSystem::creationDate(temp.path() / "new");
    // The epoch means that no birth time was available, so there is nothing to bound.
    if (created != Clock::time_point{}) {
        EXPECT_GE(created, before);
        EXPECT_LE(created, after);
        EXPECT_EQ(created, std::chrono::floor<std::chrono::seconds>(created));
    }
    EXPECT_EQ(FileSystem::creationDate(temp.path() / "missing"), Clock::time_point{});
}

}  // namespace
