// The plug-in as a host sees it: loaded with dlopen, driven through the
// exported entry points, unloaded with dlclose.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/write_all_posix.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/plugin_library.h"
#include "tests/support/run_in_child.h"
#include "tests/support/temp_dir.h"
#include "vora/plugin_interface.h"

namespace {

using tessavine_test::ChildOutcome;
using tessavine_test::ChildReport;
using tessavine_test::PluginLibrary;
using tessavine_test::runInChild;
using tessavine_test::TempDir;

using CreateFn = VoraPluginInterface* (*)();
using TriggerFn = void (*)(const char*);
using GetLogFn = bool (*)();
using SetLogFn = void (*)(bool);

using LogFn = void (*)(const std::string&);
using AlwaysLogFn = void (*)(const std::string&, bool);
using SetLogSwitchFn = void (*)(int);

// Itanium-mangled names, since these are C++ functions. They do not encode the return type, so the
// function types above must be kept right by hand. The string in the log functions' names is
// libstdc++'s C++11 one, and the test has to be built with that same type to pass it across.
constexpr const char* kTrigger = "_Z45TriggerVoraThirdPartyTrackerEventCallbackFuncPKc";
constexpr const char* kGetLog = "_ZN4VORA4Core6Logger10LogSetting17getUseVoraCoreLogEv";
constexpr const char* kSetLog = "_ZN4VORA4Core6Logger10LogSetting17setUseVoraCoreLogEb";
constexpr const char* kLog = "_ZN4VORA4Core6Logger3LogERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
// Differs from kLog by the final b alone: the overload with a bool, which the tests use to write a
// line while the log is off.
constexpr const char* kAlwaysLog = "_ZN4VORA4Core6Logger3LogERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEb";

using tessavine_test::readFile;
// The demangled names of the plug-in's exported definitions.
std::vector<std::string> exportedNames() {
    // The -D option reads the dynamic symbol table, which is what a host can look up, and
    // --defined-only leaves out what the plug-in merely imports.
    tessavine_test::ChildSetup setup;
    setup.arguments = {"nm", "-DC", "--defined-only", tessavine_test::builtPluginPath().string()};
    setup.output = tessavine_test::Stream::Pipe;
    setup.errors = tessavine_test::Stream::Inherit;
    tessavine_test::ChildProcess nm(setup);
    std::vector<std::string> names;
    // The output is read to its end before the wait below; waiting first could block for good if
    // nm filled the pipe.
    std::istringstream lines(nm.readAll());
    for (std::string text; std::getline(lines, text);) {
        // "<address> <type> <name>"
        const auto second = text.find(' ', text.find(' ') + 1);
        // Cut after the second blank, not the last, because demangled names contain blanks:
        // "0000000000001130 T run(char const*)" gives "run(char const*)".
        if (second != std::string::npos) names.push_back(text.substr(second + 1));
    }
    // A failed nm counts as no names at all, which the caller reports, so a partial list is never
    // judged.
    if (nm.wait() != 0) return {};
    return names;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// cmake/exports.allow, as (kind, text) lines; the Windows check reads it too.
std::vector<std::pair<std::string, std::string>> exportRules() {
    // Only the first blank splits a line, so the text may hold a full signature with blanks of its
    // own. Empty lines and those starting with # are skipped.
    std::istringstream lines(readFile(TESSAVINE_EXPORT_RULES));
    std::vector<std::pair<std::string, std::string>> rules;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        rules.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return rules;
}

TEST(PluginExports, OnlyThePublicNamesAreExported) {
    std::vector<std::string> allowed, forbidden, required;
    // The three kinds compare differently: "allow" is a prefix, "forbid" a piece of text anywhere
    // in the name, and "require" the whole name. A name with an allowed prefix can therefore still
    // fail, for instance through a forbidden type in its parameter list.
    for (const auto& [kind, text] : exportRules()) {
        if (kind == "allow") allowed.push_back(text);
        if (kind == "forbid") forbidden.push_back(text);
        if (kind == "require") required.push_back(text);
    }
    // With an empty list the matching loop below would check nothing and pass.
    ASSERT_FALSE(allowed.empty() || forbidden.empty() || required.empty()) << TESSAVINE_EXPORT_RULES;
    const auto names = exportedNames();
    ASSERT_FALSE(names.empty()) << "nm produced nothing";
    for (const auto& name : names) {
        bool ok = false;
        for (const auto& prefix : allowed) ok = ok || startsWith(name, prefix);
        EXPECT_TRUE(ok) << "unexpected export: " << name;
        for (const auto& internal : forbidden) EXPECT_EQ(name.find(internal), std::string::npos) << name;
    }
    for (const auto& name : required) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

class LoadedPlugin : public ::testing::Test {
protected:
    TempDir folder;
};

TEST_F(LoadedPlugin, HandsOutOneInterfaceRecordPointingAtTheEntry) {
    PluginLibrary plugin(folder.path());
    auto create = plugin.function<CreateFn>("createVoraPluginInterface");
    auto trigger = plugin.function<TriggerFn>(kTrigger);
    ASSERT_NE(create, nullptr);
    ASSERT_NE(trigger, nullptr);

    VoraPluginInterface* record = create();
    // Asking twice must give the same record, not a new one for each caller.
    EXPECT_EQ(record, create());
    // One function pointer on a 64-bit build. A member added to the record would change the layout
    // hosts are compiled against.
    EXPECT_EQ(sizeof(VoraPluginInterface), 8u);
    EXPECT_EQ(record->triggerEventCallback, trigger);

    // Calls through the record survive anything a host may hand over.
    for (const char* message : {"", "[]", "{\"event\":\"SuccessSignOut\"}", "{\"event\":\"InitTracker\"}"}) {
        record->triggerEventCallback(message);
    }
    record->triggerEventCallback(nullptr);
    // A dlclose that succeeds does not prove the library is gone, so the result of unload() is
    // checked as well.
    EXPECT_TRUE(plugin.unload()) << "the plug-in stayed loaded after dlclose";
}

TEST_F(LoadedPlugin, CoreLogIsOffAtLoadAndWritesToTheConfiguredFile) {
    const auto logFile = folder.path() / "debug.log";
    ::setenv("VORA_DEBUG_OUTPUT", logFile.c_str(), 1);
    // The variable needs to be set only during the load. It is removed right after, so it cannot
    // reach later tests, and the log must go on writing to the file it named.
    PluginLibrary plugin(folder.path());
    ::unsetenv("VORA_DEBUG_OUTPUT");

    auto getLog = plugin.function<GetLogFn>(kGetLog);
    auto setLog = plugin.function<SetLogFn>(kSetLog);
    auto log = plugin.function<LogFn>(kLog);
    auto trigger = plugin.function<TriggerFn>(kTrigger);
    ASSERT_TRUE(getLog && setLog && log && trigger);
    EXPECT_FALSE(getLog());

    log("ordinary, while off");
    trigger("{\"event\":\"InitTracker\",\"body\":{}}");  // a failure is written all the same
    // Writing a failure while the log is off must not switch the log on.
    EXPECT_FALSE(getLog());
    setLog(true);
    EXPECT_TRUE(getLog());
    log("ordinary, while on");
    EXPECT_TRUE(plugin.unload());

    // An exact comparison: the line logged while off is missing, the failure from the empty
    // InitTracker body is there although the log was off, and nothing else was written.
    EXPECT_EQ(readFile(logFile), "Name for UUID cannot be empty.\nordinary, while on\n");
}

TEST_F(LoadedPlugin, LinesLoggedByManyThreadsAtOnceStayWhole) {
    const auto logFile = folder.path() / "debug.log";
    ::setenv("VORA_DEBUG_OUTPUT", logFile.c_str(), 1);
    PluginLibrary plugin(folder.path());
    ::unsetenv("VORA_DEBUG_OUTPUT");
    // The overload with the bool is used because the log is off at load and this test never turns
    // it on.
    auto log = plugin.function<AlwaysLogFn>(kAlwaysLog);
    ASSERT_NE(log, nullptr);

    constexpr int kThreads = 6;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string line = "[thread " + std::to_string(t) + "] a line of its own";
            for (int i = 0; i < kLines; ++i) log(line, true);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(plugin.unload());

    std::istringstream lines(readFile(logFile));
    int count = 0;
    int merged = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Whole lines all have the same length because thread numbers have one digit; more than
        // ten threads would break this check. Two lines run together are too long, and the stray
        // newline they leave makes an empty line, so either one is counted.
        if (line.size() != std::string("[thread 0] a line of its own").size() || line.rfind("[thread ", 0) != 0) {
            ++merged;
        }
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(merged, 0);
}

// Loads the plug-in in a child with VORA_DEBUG_OUTPUT as given (nullptr:
// unset) and writes two lines; the outcome's report is the child's standard
// error.
ChildOutcome logTwoLinesWith(const std::filesystem::path& folder, const char* setting) {
    // A child process gives the test the plug-in's standard error to compare and keeps the changes
    // to the environment away from the other tests.
    return runInChild(
        [&](int) {
            if (setting) {
                ::setenv("VORA_DEBUG_OUTPUT", setting, 1);
            } else {
                ::unsetenv("VORA_DEBUG_OUTPUT");
            }
            PluginLibrary plugin(folder);
            auto log = plugin.function<AlwaysLogFn>(kAlwaysLog);
            // Exit code 2 sets a missing symbol apart from wrong output, which shows in the report
            // instead.
            if (log == nullptr) return 2;
            log("line", true);
            // The second line is what shows that a refused setting is reported once and not with
            // every line.
            log("line", true);
            return 0;
        },
        ChildReport::StandardError);
}

TEST_F(LoadedPlugin, DebugOutputChannelFollowsTheEnvironment) {
    struct Case {
        const char* setting;  // nullptr: unset
        std::string onStderr;
    };
    // An empty value counts as unset; only "none" silences the log.
    const Case cases[] = {{nullptr, "line\nline\n"}, {"none", ""}, {"", "line\nline\n"}};
    for (const Case& c : cases) {
        const ChildOutcome child = logTwoLinesWith(folder.path(), c.setting);
        EXPECT_TRUE(child.exitedWith(0)) << child.describe();
        EXPECT_EQ(child.report, c.onStderr) << (c.setting ? c.setting : "(unset)");
    }
}

// A log file is a regular file of the process's user, reached by its own
// name: anything else is refused, once, on standard error, and every line
// still arrives there rather than nowhere. What the path names is left as
// it was.
TEST_F(LoadedPlugin, DebugOutputRefusesWhatIsNotItsOwnRegularFileAndFallsBackToStandardError) {
    namespace fs = std::filesystem;
    const fs::path home = folder.path();
    const fs::path mine = home / "mine";  // a file of root's, 0600, that must stay untouched
    tessavine_test::writeFile(mine, "mine\n");
    fs::permissions(mine, fs::perms(0600));
    const passwd* nobody = ::getpwnam("nobody");
    // Each case names the path to try, a function that creates it just before its child starts,
    // and the reason the refusal must give.
    struct Case {
        const char* name;
        fs::path setting;
        std::function<bool()> make;  // false: cannot be made here (skipped)
        std::string why;
    };
    // Several of these would do harm if simply opened: the first link would send the lines into
    // "mine", the dangling one would create its target, and opening a FIFO for writing blocks
    // until somebody reads it, which would hang the host.
    const Case cases[] = {
        {"missing folder", "/proc/nope/log", [] { return true; }, "No such file or directory"},
        {"a folder", home, [] { return true; }, "not a regular file"},
        {"a link to a file", home / "link", [&] { return ::symlink(mine.c_str(), (home / "link").c_str()) == 0; },
         "a symbolic link is not followed"},
        {"a dangling link", home / "dangling",
         [&] { return ::symlink((home / "made-by-the-link").c_str(), (home / "dangling").c_str()) == 0; },
         "a symbolic link is not followed"},
        {"a FIFO nobody reads", home / "fifo", [&] { return ::mkfifo((home / "fifo").c_str(), 0600) == 0; },
         "not a regular file"},
        {"another user's file", home / "theirs",
         [&] {
             tessavine_test::writeFile(home / "theirs", "theirs\n");
             // Giving a file away takes root. Without root, or without a "nobody" user, this
             // returns false and the case is skipped, though the file has been written by then.
             return ::geteuid() == 0 && nobody != nullptr && nobody->pw_uid != 0 &&
                    ::chown((home / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
         },
         nobody ? "owned by another user (uid " + std::to_string(nobody->pw_uid) + ")" : ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.make()) {
            // Printed by hand because GTEST_SKIP would end the test and with it the cases still to
            // come.
            std::cout << "[  SKIPPED ] " << c.name << ": cannot be made here\n";
            continue;
        }
        const ChildOutcome child = logTwoLinesWith(home, c.setting.c_str());
        EXPECT_TRUE(child.exitedWith(0)) << child.describe();
        // The whole report is compared: one refusal with the path and the reason, then both lines.
        EXPECT_EQ(child.report, "VORA_DEBUG_OUTPUT: " + c.setting.string() + ": " + c.why +
                                    "; the log goes to standard error\nline\nline\n");
    }
    EXPECT_EQ(readFile(mine), "mine\n");
    EXPECT_FALSE(fs::exists(home / "made-by-the-link"));
    // The file exists even when its case was skipped, and its text must be the same either way.
    if (fs::exists(home / "theirs")) {
        EXPECT_EQ(readFile(home / "theirs"), "theirs\n");
    }
}

TEST_F(LoadedPlugin, DebugOutputCreatesTheLogFileForItsOwnerOnly) {
    const auto logFile = folder.path() / "new.log";
    const ChildOutcome child = logTwoLinesWith(folder.path(), logFile.c_str());
    EXPECT_TRUE(child.exitedWith(0)) << child.describe();
    // Nothing on standard error means that the file was accepted without a word.
    EXPECT_EQ(child.report, "");
    EXPECT_EQ(readFile(logFile), "line\nline\n");
    // Exactly 0600. A file created in the usual way, 0666 with a umask of 022, would be 0644 and
    // readable by everyone.
    EXPECT_EQ(std::filesystem::status(logFile).permissions(), std::filesystem::perms(0600));
}

// The case of a shared temporary folder: another user plants a link where a
// host running as root will write its log (account ids included). The file
// the link points at must not receive a byte, whatever the system's own
// protection of links in sticky folders says.
TEST_F(LoadedPlugin, ALinkAnotherUserPlantsNeverLeadsTheLogIntoAFileOfOurs) {
    namespace fs = std::filesystem;
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0) {
        GTEST_SKIP() << "acting as a second user needs root and a 'nobody' user";
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // Others need the execute bit on this folder to reach "tmp" inside it; without the read bit
    // they still cannot list it.
    fs::permissions(folder.path(), fs::perms(0711));
    const fs::path shared = folder.path() / "tmp";  // like /tmp: anyone may add, the sticky bit set
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path secret = folder.path() / "secret";
    tessavine_test::writeFile(secret, "root's own\n");
    fs::permissions(secret, fs::perms(0600));
    const fs::path link = shared / "game.log";

    // Done in a child because a process that gives up root this way cannot take it back, and the
    // test still has to act as root afterwards.
    const ChildOutcome planted = runInChild([&](int) {
        // The group goes first: once the user id is no longer root's, setgid would be refused.
        // Codes 2 and 3 tell a failed change of user from a failed link.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) return 2;
        return ::symlink(secret.c_str(), link.c_str()) == 0 ? 0 : 3;
    });
    ASSERT_TRUE(planted.exitedWith(0)) << planted.describe();
    // symlink_status looks at the link itself, where status would follow it and report a regular
    // file.
    ASSERT_EQ(fs::symlink_status(link).type(), fs::file_type::symlink);

    // This child runs as root again, so file permissions would not keep it from writing to the
    // secret file; only refusing the link does.
    const ChildOutcome host = logTwoLinesWith(folder.path(), link.c_str());
    EXPECT_TRUE(host.exitedWith(0)) << host.describe();
    EXPECT_EQ(readFile(secret), "root's own\n");
    EXPECT_EQ(host.report, "VORA_DEBUG_OUTPUT: " + link.string() +
                               ": a symbolic link is not followed; the log goes to standard error\nline\nline\n");
}

// A host that cannot call C++ (C, C#) switches the core log with the C
// export, or with TESSAVINE_LOG=1 when it starts. An unknown value is
// named rather than taken as silence.
TEST_F(LoadedPlugin, AHostWithoutCppSwitchesTheLogWithTheCExportOrTheEnvironment) {
    struct Case {
        const char* setting;  // TESSAVINE_LOG; nullptr: unset
        std::string onStderr;
    };
    // "after on" appears in every case because the C export turns the log on whatever the variable
    // said, whereas "at load" needs the variable to be 1. "after off" is logged too and must never
    // appear.
    const Case cases[] = {
        {nullptr, "after on\n"},
        {"", "after on\n"},
        {"0", "after on\n"},
        {"1", "at load\nafter on\n"},
        {"yes", "[Analytics][Tessavine] TESSAVINE_LOG is neither 1 nor 0: the core log stays off\nafter on\n"},
    };
    for (const Case& c : cases) {
        // Each case takes a process of its own, since the variable is read when the plug-in is
        // loaded.
        const ChildOutcome child = runInChild(
            [&](int) {
                ::unsetenv("VORA_DEBUG_OUTPUT");
                if (c.setting) {
                    ::setenv("TESSAVINE_LOG", c.setting, 1);
                } else {
                    ::unsetenv("TESSAVINE_LOG");
                }
                PluginLibrary plugin(folder.path());
                auto log = plugin.function<LogFn>(kLog);
                auto getLog = plugin.function<GetLogFn>(kGetLog);
                auto setLogSwitch = plugin.function<SetLogSwitchFn>("tessavineTrackerSetLog");
                if (!log || !getLog || !setLogSwitch) return 2;
                const bool atLoad = getLog();
                log("at load");
                // Any value other than zero has to switch the log on, not just 1.
                setLogSwitch(7);
                const bool on = getLog();
                log("after on");
                setLogSwitch(0);
                const bool off = !getLog();
                log("after off");
                // Checks that the getter agrees with the variable at load: true for "1", false for
                // unset, empty, "0" and "yes". Code 3 means this failed, code 4 that the switch
                // did not work.
                if (atLoad != (c.setting && std::string(c.setting) == "1")) return 3;
                return on && off ? 0 : 4;
            },
            ChildReport::StandardError);
        EXPECT_TRUE(child.exitedWith(0)) << child.describe();
        EXPECT_EQ(child.report, c.onStderr) << (c.setting ? c.setting : "(unset)");
    }
}

// A host that opens the plug-in by a relative name and later changes its
// working folder: the library's folder, and the backup file in it, must stay
// where the library was loaded from. In a child, so the test's own working
// folder stays put.
TEST_F(LoadedPlugin, StaysInItsFolderAfterTheHostChangesFolder) {
    namespace fs = std::filesystem;
    // Resolved first, because the path is later compared as text with the one the plug-in reports,
    // and a link in the temporary folder's path would make them differ.
    const fs::path home = fs::canonical(folder.path());
    const fs::path library = home / "plug" / tessavine_test::builtPluginPath().filename();
    fs::create_directories(library.parent_path());
    // The folder a wrong answer would point at: present, so a backup written
    // there would be found.
    fs::create_directories(home / "elsewhere" / "plug");
    // A copy, so that the library has a folder of its own whose name can be given relative to the
    // host's working folder.
    fs::copy_file(tessavine_test::builtPluginPath(), library);

    const ChildOutcome child = runInChild([&](int report) {
        // The inner function returns either the folder or the text of what failed. Both travel
        // through the same report, so a failure shows up in the comparison below with its reason.
        const std::string seen = [&]() -> std::string {
            if (::chdir(home.c_str()) != 0) return "chdir failed";
            // The slash matters: it makes dlopen take the name as a path from the working folder
            // instead of searching the library directories.
            const std::string relative = "plug/" + library.filename().string();
            void* handle = ::dlopen(relative.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) return std::string("dlopen: ") + ::dlerror();
            // The move comes before the plug-in is asked for its folder. Resolving "plug" only now
            // would give home/elsewhere/plug instead of home/plug.
            if (::chdir("elsewhere") != 0) return "chdir failed";
            using PathFunction = fs::path (*)();
            auto bundle = reinterpret_cast<PathFunction>(
                ::dlsym(handle, "_ZN4VORA8Platform10FileSystem10bundlePathB5cxx11Ev"));
            auto trigger = reinterpret_cast<TriggerFn>(::dlsym(handle, kTrigger));
            if (bundle == nullptr || trigger == nullptr) return "symbols missing";
            // Asked while the library is still loaded; the function is gone after dlclose.
            const fs::path folder = bundle();
            // One event held behind the sign-in gate is written at unload.
            trigger(R"({"event":"InitTracker","body":{"did":"device-1","config":{"appId":"a","appVersion":"1",)"
                    R"("zoneType":2,"win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL"}}})");
            trigger(R"({"event":"SendEvent","body":{"eventName":"held"}})");
            ::dlclose(handle);
            return folder.string();
        }();
        // Code 3 means the report could not be written in full, so a cut-off path is not mistaken
        // for a wrong answer.
        return VORA::Platform::writeAll(report, seen) ? 0 : 3;
    });
    ASSERT_TRUE(child.exitedWith(0)) << child.describe();
    EXPECT_EQ(child.report, library.parent_path().string());
    // The reported folder and the one really written to are checked separately: the backup must be
    // beside the library, and the decoy folder must not have one.
    EXPECT_TRUE(fs::exists(library.parent_path() / "TessavineSendEventBackup"));
    EXPECT_FALSE(fs::exists(home / "elsewhere" / "plug" / "TessavineSendEventBackup"));
}

}  // namespace
