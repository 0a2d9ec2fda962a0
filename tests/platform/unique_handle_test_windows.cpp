// The owner of Windows handles: which values count as none, that the handle
// it holds is closed exactly when it should be (on destruction, reset, move
// assignment, put) and never when it was given away (release, move).
//
// Whether a file is still open is seen from outside: each test file is held
// with no sharing at all, so any other open of it fails with a sharing
// violation for as long as the handle lives.
#include "platform/windows/unique_handle.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tessavine_test::TempDir;
using VORA::Platform::UniqueHandle;
using VORA::Platform::UniqueRegistryKey;

HANDLE openExclusively(const fs::path& file) {
    return ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

// True while some handle to `file` opened by openExclusively is still open.
bool heldOpen(const fs::path& file) {
    const HANDLE probe = ::CreateFileW(file.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(probe);
    return false;
}

class UniqueHandleTest : public ::testing::Test {
protected:
    // A new file, held open by the handle returned.
    HANDLE open(const std::string& name) {
        const HANDLE handle = openExclusively(folder_.path() / name);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
        return handle;
    }
    bool held(const std::string& name) const { return heldOpen(folder_.path() / name); }

private:
    TempDir folder_;
};

TEST(UniqueHandleNone, NullAndInvalidHandleValueAreBothNone) {
    const struct {
        const char* what;
        HANDLE value;
    } cases[] = {{"null (OpenProcess, CreateEvent)", nullptr},
                 {"INVALID_HANDLE_VALUE (CreateFile, snapshots)", INVALID_HANDLE_VALUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueHandle handle(c.value);
        EXPECT_FALSE(handle.isValid());
        EXPECT_FALSE(static_cast<bool>(handle));
        // Nothing to close: no failed close is reported either.
        ::SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(handle.close());
        handle.reset(c.value);
        handle.reset();
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a close was tried on none";
    }
    EXPECT_FALSE(UniqueHandle().isValid());
}

TEST_F(UniqueHandleTest, ClosesItsHandleWhenDestroyed) {
    {
        const UniqueHandle handle(open("a"));
        EXPECT_TRUE(handle.isValid());
        EXPECT_TRUE(static_cast<bool>(handle));
        EXPECT_TRUE(held("a"));
    }
    EXPECT_FALSE(held("a"));
}

TEST_F(UniqueHandleTest, MovingHandsTheHandleOverAndClosesWhatTheTargetHeld) {
    UniqueHandle first(open("a"));
    const HANDLE raw = first.get();
    UniqueHandle second(std::move(first));
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(second.get(), raw);
    first = UniqueHandle();  // the moved-from owner closes nothing
    EXPECT_TRUE(held("a"));

    UniqueHandle third(open("b"));
    third = std::move(second);
    EXPECT_FALSE(held("b")) << "the handle the target held stayed open";
    EXPECT_TRUE(held("a"));
    EXPECT_EQ(third.get(), raw);

    UniqueHandle& alias = third;
    third = std::move(alias);
    EXPECT_TRUE(third.isValid()) << "moving onto itself lost the handle";
    EXPECT_TRUE(held("a"));
    third.reset();
    EXPECT_FALSE(held("a"));
}

TEST_F(UniqueHandleTest, ResetClosesTheOldHandleAndKeepsTheNewOne) {
    UniqueHandle handle(open("a"));
    handle.reset(open("b"));
    EXPECT_FALSE(held("a"));
    EXPECT_TRUE(held("b"));
    handle.reset();
    EXPECT_FALSE(handle.isValid());
    EXPECT_FALSE(held("b"));
}

TEST_F(UniqueHandleTest, ReleaseGivesTheHandleUpUnclosed) {
    HANDLE raw = nullptr;
    {
        UniqueHandle handle(open("a"));
        raw = handle.release();
        EXPECT_FALSE(handle.isValid());
    }
    EXPECT_TRUE(held("a"));
    EXPECT_TRUE(::CloseHandle(raw));
    EXPECT_FALSE(held("a"));
}

TEST_F(UniqueHandleTest, CloseReportsWhetherTheSystemClosedIt) {
    UniqueHandle handle(open("a"));
    EXPECT_TRUE(handle.close());
    EXPECT_FALSE(handle.isValid());
    EXPECT_FALSE(held("a"));
    EXPECT_TRUE(handle.close()) << "nothing held is nothing that failed";

    // A handle value this process no longer has: the failed close comes back.
    const HANDLE gone = open("b");
    ASSERT_TRUE(::CloseHandle(gone));
    EXPECT_FALSE(UniqueHandle(gone).close());
}

TEST_F(UniqueHandleTest, PutClosesWhatWasHeldBeforeTheCallFillsIt) {
    UniqueHandle handle(open("a"));
    const HANDLE original = open("b");
    const HANDLE self = ::GetCurrentProcess();
    ASSERT_TRUE(::DuplicateHandle(self, original, self, handle.put(), 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_FALSE(held("a"));
    ::CloseHandle(original);
    EXPECT_TRUE(held("b")) << "the duplicate was not kept";
    handle.reset();
    EXPECT_FALSE(held("b"));
}

// The same template with another closer: registry keys.
TEST(UniqueRegistryKeyTest, OwnsAKeyTheSystemOpened) {
    UniqueRegistryKey none;
    EXPECT_FALSE(none.isValid());
    UniqueRegistryKey key;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    EXPECT_TRUE(key.isValid());
    DWORD subkeys = 0;
    EXPECT_EQ(::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_TRUE(key.close());
    EXPECT_FALSE(key.isValid());
}

}  // namespace
