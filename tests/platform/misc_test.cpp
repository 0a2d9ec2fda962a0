/*
 * Checks the answers about machine, locale, memory and processes on Linux, partly on the real
 * system and partly on inputs each test builds. Parsing and rounding are driven from case tables,
 * and the hardware lookups read small folder trees written to a temporary folder, so their
 * expected texts do not depend on the machine. Getters that read the real system are held to a
 * format, to a second call or to a related getter instead. Tests that need another process state
 * or another program use child processes, which keeps the test process itself unchanged.
 */
#include "vora/platform/misc.h"

#include <gtest/gtest.h>
#include <sys/personality.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cached_until_found.h"
#include "base/memory_size.h"
#include "base/version_text.h"
#include "platform/linux/hardware_model_linux.h"
#include "platform/linux/write_all_posix.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/run_in_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace Misc = VORA::Platform::Misc;
using tessavine_test::ScopedEnvironment;
using tessavine_test::TempDir;

TEST(MiscTest, GettersKeepTheirFormatsOnAnyMachine) {
    struct Case {
        const char* name;
        std::function<std::string()> getter;
        const char* pattern;
    };
    // regex_match has to cover the whole answer, so the pattern "" accepts only an empty text. The
    // app version pattern starts with an empty alternative and therefore accepts either no version
    // or four numbers.
    const std::vector<Case> cases = {
        {"platform", Misc::getPlatform, "W"},
        {"os version", Misc::getOsVersion, "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"},
        {"app version", Misc::getAppVersion, "|[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"},
        {"cpu type", Misc::getCpuType, "x86|x64|arm|arm64|Intel Itanium - based|unknown"},
        {"mcc", Misc::getMcc, ""},
        {"mnc", Misc::getMnc, ""},
        {"advertising id", Misc::getAdvertisingId, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = c.getter();
        EXPECT_TRUE(std::regex_match(first, std::regex(c.pattern))) << first;
        EXPECT_EQ(c.getter(), first);
    }
#if defined(__x86_64__)
    EXPECT_EQ(Misc::getCpuType(), "x64");
#elif defined(__aarch64__)
    EXPECT_EQ(Misc::getCpuType(), "arm64");
#endif
    // The id was just required to be empty, so on this platform the limit flag has to be true.
    EXPECT_EQ(Misc::getIsLimitAdTracking(), Misc::getAdvertisingId().empty());
    EXPECT_NE(Misc::getCPUModel(), "unknown cpu") << "/proc/cpuinfo is readable here";
}

// A process under a 32-bit personality (setarch i686, linux32) still runs
// on the same machine, and the machine's type is what is asked for.
TEST(MiscTest, CpuTypeIsTheMachinesUnderA32BitPersonality) {
    const std::string native = Misc::getCpuType();
    // The personality belongs to the process, so it is changed in a child and the other tests keep
    // the native one. The child writes its answer to the report descriptor and tells by its exit
    // code how far it got.
    const tessavine_test::ChildOutcome child = tessavine_test::runInChild([](int report) {
        // The argument 0xffffffff only asks for the current personality and changes nothing.
        const int current = ::personality(0xffffffff);
        // Only the bits under PER_MASK are replaced; the flag bits above them stay as they were.
        // Exit code 2 means the personality could not be set, 3 that the answer could not be
        // written.
        if (current == -1 || ::personality((current & ~PER_MASK) | PER_LINUX32) == -1) return 2;
        return VORA::Platform::writeAll(report, Misc::getCpuType()) ? 0 : 3;
    });
    // The exit code means something only if the child exited by itself, so that is checked first.
    // Code 2 has to be handled before the check for 0, or a machine without the personality would
    // fail the test.
    ASSERT_TRUE(child.exited) << child.describe();
    if (child.status == 2) GTEST_SKIP() << "this machine has no 32-bit personality";
    ASSERT_EQ(child.status, 0) << child.describe();
    EXPECT_EQ(child.report, native);
}

TEST(MiscTest, FourPartVersionTakesTheFirstFourDigitRuns) {
    struct Case {
        const char* release;
        const char* expected;
    };
    // Whatever stands between digit runs is skipped: "6.18.44-fc-v4990" has the runs 6, 18, 44 and
    // 4990. A fifth run is ignored, as the 2 of WSL2, and absent ones become 0. Leading zeros go,
    // so 007 gives 7, yet a run of 23 digits, too long for a 64-bit integer, comes through
    // unchanged. Without any digit the result is empty, not 0.0.0.0.
    const std::vector<Case> cases = {
        {"6.1.0-18-amd64", "6.1.0.18"},
        {"6.8.0", "6.8.0.0"},
        {"5.15.90.1-microsoft-standard-WSL2", "5.15.90.1"},
        {"6.18.44-fc-v4990", "6.18.44.4990"},
        {"4.19.007", "4.19.7.0"},
        {"10", "10.0.0.0"},
        {"99999999999999999999999.1", "99999999999999999999999.1.0.0"},
        {"generic", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VORA::Platform::fourPartVersion(c.release), c.expected) << c.release;
    }
}

TEST(MiscTest, MemoryInGibibytesIsRoundedToTwoDecimals) {
    struct Case {
        long long bytes;
        double gibibytes;
    };
    // A gibibyte is 1073741824 bytes: 16853712896 divided by that is about 15.696 and rounds to
    // 15.7, and a third of one gives 0.33. The comparison is exact, so rounding has to yield the
    // very double the literal stands for.
    const std::vector<Case> cases = {
        {16853712896LL, 15.7},
        {17179869184LL, 16.0},
        {1073741824LL / 3, 0.33},
        {0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VORA::Platform::roundedGibibytes(c.bytes), c.gibibytes) << c.bytes;
    }
    const long long bytes = Misc::getPhysicallyInstalledSystemMemory();
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(Misc::getPhysicallyInstalledSystemMemoryGB(), VORA::Platform::roundedGibibytes(bytes));
}

TEST(MiscTest, CacheAsksAgainUntilItGetsAnAnswerAndThenKeepsIt) {
    VORA::Platform::CachedUntilFound<std::vector<std::string>> cache;
    // The first answer is empty and is not kept, so the second get asks again and stores two
    // names. The third get is served from the cache: "later" is never fetched and the query count
    // stays at 2.
    std::vector<std::vector<std::string>> answers = {{}, {"first", "second"}, {"later"}};
    int queries = 0;
    auto query = [&] { return answers[static_cast<std::size_t>(queries++)]; };
    EXPECT_TRUE(cache.get(query).empty());
    EXPECT_EQ(cache.get(query), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(cache.get(query), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(queries, 2);

    // The real getters: a second call answers as the first.
    EXPECT_EQ(Misc::getDeviceModel(), Misc::getDeviceModel());
    EXPECT_EQ(Misc::getGPUModelList(), Misc::getGPUModelList());
}

// Builds a folder tree shaped like the kernel's PCI device listing: one folder per address, with
// the files class, vendor and device each holding one line of hexadecimal text.
class HardwareTreeTest : public ::testing::Test {
protected:
    void addPciFunction(const std::string& address, const std::string& pciClass, const std::string& vendor,
                        const std::string& device) {
        const fs::path folder = pci_ / address;
        fs::create_directories(folder);
        std::ofstream(folder / "class") << pciClass << "\n";
        std::ofstream(folder / "vendor") << vendor << "\n";
        std::ofstream(folder / "device") << device << "\n";
    }

    // Must stay above pci_, whose initializer calls temp_.path(); members are initialized in the
    // order of declaration.
    TempDir temp_;
    fs::path pci_ = temp_.path() / "pci";
};

TEST_F(HardwareTreeTest, DisplayAdaptersAreNamedFromTheIdDatabaseInAddressOrder) {
    // The higher address is written first although it is expected last, so the order of the result
    // has to come from the addresses. Both class values beginning with 0x03 count as displays.
    addPciFunction("0000:01:00.0", "0x030000", "0x10de", "0x2206");
    addPciFunction("0000:00:02.0", "0x038000", "0x1AF4", "0x1050");
    addPciFunction("0000:00:03.0", "0x020000", "0x8086", "0x100e");  // network: not a display
    const fs::path ids = temp_.path() / "pci.ids";
    // Device 1050 is not listed below vendor 1af4, so its name falls back to "Device 1050" after
    // the vendor's name. A line with two tabs describes a subsystem, not a device, and "C 03"
    // starts a list of classes, whose entries belong to no vendor.
    std::ofstream(ids) << "# PCI ids\n"
                          "10de  NVIDIA Corporation\n"
                          "\t2206  GA102 [GeForce RTX 3080]\n"
                          "\t\t10de 1467  GA102 [GeForce RTX 3080]\n"
                          "1af4  Red Hat, Inc.\n"
                          "\t1041  Virtio network device\n"
                          "C 03  Display controller\n"
                          "\t00  VGA compatible controller\n";
    using VORA::Platform::HardwareModelLinux::displayAdaptersFrom;
    // The first database path does not exist and is passed over for the next one. The vendor file
    // says 0x1AF4 in upper case and still matches the lower-case entry.
    EXPECT_EQ(displayAdaptersFrom(pci_, {temp_.path() / "absent.ids", ids}),
              (std::vector<std::string>{"Red Hat, Inc. Device 1050", "NVIDIA Corporation GA102 [GeForce RTX 3080]"}));
    // With no database at all the numbers themselves are named, in lower case and without 0x.
    EXPECT_EQ(displayAdaptersFrom(pci_, {}),
              (std::vector<std::string>{"Vendor 1af4 Device 1050", "Vendor 10de Device 2206"}));
    EXPECT_TRUE(displayAdaptersFrom(temp_.path() / "no-pci", {ids}).empty());
}

TEST_F(HardwareTreeTest, DeviceModelPrefersTheFirmwareNameOverTheDeviceTree) {
    const fs::path dmi = temp_.path() / "product_name";
    const fs::path tree = temp_.path() / "model";
    // The text has 30 characters; the length 31 also writes the NUL that ends a device tree
    // string. The expected model comes back without it.
    std::ofstream(tree, std::ios::binary) << std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31);
    using VORA::Platform::HardwareModelLinux::deviceModelFrom;
    EXPECT_EQ(deviceModelFrom(dmi, tree), "Raspberry Pi 4 Model B Rev 1.4");
    // The firmware file appears only now, so the call before it had to fall back to the device
    // tree and the next one has both to choose from.
    std::ofstream(dmi) << "Latitude 7420\n";
    EXPECT_EQ(deviceModelFrom(dmi, tree), "Latitude 7420");
    EXPECT_EQ(deviceModelFrom(temp_.path() / "none", temp_.path() / "none"), "");
}

TEST(MiscTest, CountryAndLanguageFollowTheLocaleVariables) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        std::optional<std::string> country;  // empty: throws
        std::optional<std::string> language;
    };
    // For the country LC_ALL goes before LC_ADDRESS, which goes before LANG. For the language
    // LC_MESSAGES goes before LANG, and LANGUAGE overrides LANG with its first entry that is not
    // empty: ":pt_BR:en" gives pt-BR. In the C locale LANGUAGE has no effect and both getters
    // throw.
    const std::vector<Case> cases = {
        {"LANG only", {{"LANG", "en_US.UTF-8"}}, "US", "en-US"},
        {"region from LC_ADDRESS", {{"LANG", "de_DE.UTF-8"}, {"LC_ADDRESS", "fr_CH.UTF-8"}}, "CH", "de-DE"},
        {"messages from LC_MESSAGES", {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "it_IT.UTF-8"}}, "DE", "it-IT"},
        {"LC_ALL wins", {{"LANG", "en_US"}, {"LC_ADDRESS", "fr_FR"}, {"LC_ALL", "ja_JP.UTF-8"}}, "JP", "ja-JP"},
        {"LANGUAGE list", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ":pt_BR:en"}}, "US", "pt-BR"},
        {"modifier dropped", {{"LANG", "sr_RS@latin"}}, "RS", "sr-RS"},
        {"no territory", {{"LANG", "de"}}, std::nullopt, "de"},
        {"C locale ignores LANGUAGE", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, std::nullopt, std::nullopt},
        {"nothing set", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        // All five are unset before a case sets its own, or the locale of the machine running the
        // test would leak into the result.
        for (const char* name : {"LC_ALL", "LC_ADDRESS", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
            environment.set(name, std::nullopt);
        }
        for (const auto& [name, value] : c.variables) environment.set(name, std::string(value));
        if (c.country) {
            EXPECT_EQ(Misc::getCountry(), *c.country);
        } else {
            EXPECT_THROW(Misc::getCountry(), std::runtime_error);
        }
        if (c.language) {
            EXPECT_EQ(Misc::getLanguage(), *c.language);
        } else {
            EXPECT_THROW(Misc::getLanguage(), std::runtime_error);
        }
    }
}

TEST(MiscTest, ProcessIsFoundByExecutableNameWithoutRegardToCase) {
    TempDir temp;
    // The process id keeps runs side by side from finding each other's probe. The name is also
    // longer than the 15 characters the kernel keeps as a process's short name, so a match on that
    // alone could not succeed.
    const std::string name = "Tessavine-Probe-" + std::to_string(::getpid()) + ".bin";
    fs::copy_file(IPC_PEER_PATH, temp.path() / name);
    // The probe opens an IPC receiver; its socket goes to the test's folder.
    tessavine_test::ChildSetup setup;
    setup.arguments = {(temp.path() / name).string(), "receive"};
    setup.environment["XDG_RUNTIME_DIR"] = temp.path().string();
    setup.input = tessavine_test::Stream::Pipe;
    setup.output = tessavine_test::Stream::Pipe;
    setup.errors = tessavine_test::Stream::Inherit;
    tessavine_test::ChildProcess probe(setup);
    // The line is printed by the copied program itself, so once it is read the child runs under
    // the name being looked for.
    ASSERT_EQ(probe.readLine().rfind("ready", 0), 0u) << "the probe did not start";

    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(Misc::getProcessorID(upper), probe.pid());
    EXPECT_EQ(Misc::getProcessorID(name), probe.pid());
    EXPECT_EQ(Misc::getProcessorID((temp.path() / name).string()), 0) << "a path is never a file name";
    EXPECT_EQ(Misc::getProcessorID("no-such-program-" + name), 0);
    EXPECT_EQ(Misc::getProcessorID(""), 0);
    // The byte 0xff never occurs in UTF-8. Such a name is an error for the caller, unlike an
    // unknown or empty one, which gives 0.
    EXPECT_THROW(Misc::getProcessorID("bad\xff.bin"), std::range_error);
    // The input is closed before the wait; the probe is then expected to end by itself with code
    // 0.
    probe.closeInput();
    EXPECT_EQ(probe.wait(), 0);
}

TEST(MiscTest, WithoutAWindowTheSizeIsZeroAndNotLandscape) {
    EXPECT_EQ(Misc::getWindowWidth(), 0u);
    EXPECT_EQ(Misc::getWindowHeight(), 0u);
    EXPECT_FALSE(Misc::getIsLandscapeWindow()) << "a square (even 0 by 0) is not landscape";
}

}  // namespace
