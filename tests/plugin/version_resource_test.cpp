// The DLL's version as Windows shows it in the file's properties, against the
// text the plug-in itself reports and the build's version.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"

namespace {

// Converts character by character, which is right for plain ASCII such as version numbers but not
// for UTF-8 text beyond it.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class VersionResource : public testing::Test {
protected:
    void SetUp() override { read(tessavine_test::PluginVariant::Shipped); }

    void read(tessavine_test::PluginVariant variant) {
        const std::wstring path = tessavine_test::builtPluginPath(variant).wstring();
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_NE(size, 0u) << "the DLL has no version resource (error " << ::GetLastError() << ")";
        block_.assign(size, 0);
        ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block_.data()));
    }

    // A value of the U.S. English, Unicode string table; empty when absent.
    std::wstring text(const wchar_t* name) {
        // For ProductVersion the key becomes \StringFileInfo\040904B0\ProductVersion.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        void* value = nullptr;
        UINT length = 0;
        if (!::VerQueryValueW(block_.data(), key.c_str(), &value, &length) || length == 0) return {};
        // Copied up to the terminating zero, so the result does not depend on block_.
        return std::wstring(static_cast<const wchar_t*>(value));
    }

    std::vector<unsigned char> block_;
};

TEST_F(VersionResource, NamesTheProductAndTheBuildsVersion) {
    EXPECT_EQ(text(L"ProductVersion"), widen(TESSAVINE_EXPECTED_VERSION));
    EXPECT_EQ(text(L"FileVersion"), widen(TESSAVINE_EXPECTED_VERSION));
    EXPECT_EQ(text(L"ProductName"), L"Tessavine tracker plug-in");
    EXPECT_NE(text(L"FileDescription"), L"");
    EXPECT_EQ(text(L"OriginalFilename"), L"tessavine_tracker.dll");

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path gives the binary record, which is stored apart from the strings and could
    // disagree with them.
    ASSERT_TRUE(::VerQueryValueW(block_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    // Each 32-bit field packs two 16-bit numbers: 1.2.3 is stored as 0x00010002 and 0x00030000.
    // The low half of the second field, a fourth number, is not compared.
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, TESSAVINE_EXPECTED_VERSION);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

// A build with plain-http endpoints looks like the release DLL in every
// other field; its description is what tells them apart in the file's
// properties.
TEST_F(VersionResource, TheDescriptionNamesALoopbackBuild) {
    const struct {
        tessavine_test::PluginVariant variant;
        bool loopback;
        const char* name;
    } cases[] = {
        {tessavine_test::PluginVariant::Shipped, TESSAVINE_SHIPPED_IS_LOOPBACK != 0, "the shipped variant"},
        {tessavine_test::PluginVariant::Loopback, true, "the loopback variant"},
    };
    for (const auto& c : cases) {
        read(c.variant);
        const std::wstring description = text(L"FileDescription");
        EXPECT_EQ(description.rfind(L"Tessavine attribution-tracker plug-in", 0), 0u) << c.name;
        EXPECT_EQ(description.find(L"loopback build") != std::wstring::npos, c.loopback)
            << c.name << ": " << std::string(description.begin(), description.end());
    }
}

TEST_F(VersionResource, MatchesWhatThePluginReports) {
    tessavine_test::TempDir folder;
    tessavine_test::PluginLibrary plugin(folder.path());
    // Found under its plain name, so the export must have C linkage; a mangled name would make the
    // lookup fail.
    auto version = plugin.function<const char* (*)()>("tessavineTrackerVersion");
    ASSERT_NE(version, nullptr) << "tessavineTrackerVersion is not exported under its plain name";
    EXPECT_EQ(widen(version()), text(L"ProductVersion"));
    EXPECT_TRUE(plugin.unload()) << "a library that had no command unloads";
}

}  // namespace
