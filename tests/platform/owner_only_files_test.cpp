// Every file made for the store is its creator's alone: mode 0600 whatever
// the umask on Linux, a protected descriptor with the creator's one entry on
// Windows. Whoever can read a file can lock it (and, on Windows, keep its
// holder from the locked bytes), so no other user may open one at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>

#include <cwchar>
#include <vector>
#else
#include <sys/stat.h>
#endif

#include "platform/durable_file.h"
#include "platform/file_lock.h"
#include "platform/store_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using VORA::Platform::LockFile;
using VORA::Platform::StoreFile;
namespace DurableFile = VORA::Platform::DurableFile;

struct Maker {
    const char* name;
    // Makes a new file at `path`; false when it could not.
    std::function<bool(const fs::path& path)> make;
};
void PrintTo(const Maker& c, std::ostream* out) { *out << c.name; }

#ifdef _WIN32

// Who may do anything with the file: a text per allowing entry of its DACL,
// "owner" for the process's own user and "other SID" for anyone else.
std::string accessOf(const fs::path& path) {
    DWORD size = 0;
    constexpr SECURITY_INFORMATION kWanted = DACL_SECURITY_INFORMATION;
    ::GetFileSecurityW(path.c_str(), kWanted, nullptr, 0, &size);
    std::vector<unsigned char> descriptor(size);
    if (size == 0 || !::GetFileSecurityW(path.c_str(), kWanted, descriptor.data(), size, &size)) return "unreadable";
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ACL* acl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted)) return "unreadable";
    if (!present || acl == nullptr) return "everyone (no DACL)";
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD userSize = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &userSize);
    std::vector<unsigned char> user(userSize);
    ::GetTokenInformation(token, TokenUser, user.data(), userSize, &userSize);
    ::CloseHandle(token);
    const PSID owner = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    std::string entries;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(acl, i, &ace)) return "unreadable";
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // The system itself is no other user (as root is not on Linux).
        if (allowed->Mask == 0 || ::IsWellKnownSid(sid, WinLocalSystemSid)) continue;
        if (::EqualSid(sid, owner)) {
            entries += "owner;";
        } else {
            wchar_t* text = nullptr;
            ::ConvertSidToStringSidW(sid, &text);
            entries += "other " + (text == nullptr ? std::string("?") : std::string(text, text + ::wcslen(text))) + ";";
            ::LocalFree(text);
        }
    }
    return entries;
}

#else

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777u : 0u;
}

#endif

class OwnerOnlyFileTest : public ::testing::TestWithParam<Maker> {};

TEST_P(OwnerOnlyFileTest, ANewFileIsItsCreatorsAlone) {
    tessavine_test::TempDir folder;
    const fs::path path = folder.path() / "TessavineSendEventBackup";
#ifndef _WIN32
    // The most common mask, which leaves 0644 to a file made 0666.
    const mode_t previous = ::umask(022);
#endif
    const bool made = GetParam().make(path);
#ifndef _WIN32
    ::umask(previous);
#endif
    ASSERT_TRUE(made);
#ifdef _WIN32
    EXPECT_EQ(accessOf(path), "owner;");
#else
    EXPECT_EQ(modeOf(path), 0600u);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Makers, OwnerOnlyFileTest,
    ::testing::Values(Maker{"store_file",
                            [](const fs::path& path) {
                                StoreFile file;
                                std::string reason;
                                return StoreFile::create(path, file, reason) == StoreFile::Result::Done;
                            }},
                      Maker{"lock_file", [](const fs::path& path) { return LockFile::open(path).isOpen(); }},
                      Maker{"replaced_file",
                            [](const fs::path& path) {
                                fs::path staging = path;
                                staging += ".new";
                                std::string reason;
                                return DurableFile::replaceFile(path, staging, "events", reason);
                            }}),
    [](const ::testing::TestParamInfo<Maker>& info) { return std::string(info.param.name); });

}  // namespace
