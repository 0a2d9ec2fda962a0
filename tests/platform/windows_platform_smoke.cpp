// Runs every Windows platform getter against the real system, prints what
// it answers and checks what holds on any Windows. What Wine cannot answer
// is printed as skipped with the reason, never counted as passed. The same
// program is the other process of the cross-process checks (its first
// argument then names the part it plays).
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/device_information.h"
#include "platform/durable_file.h"
#include "platform/ipc_receiver.h"
#include "platform/windows/unique_handle.h"
#include "tests/support/child_process.h"
#include "tests/support/wine_detection.h"
#include "vora/platform/file_system.h"
#include "vora/platform/ipc.h"
#include "vora/platform/misc.h"
#include "vora/platform/tcp_port.h"

namespace {

namespace fs = std::filesystem;
namespace FileSystem = VORA::Platform::FileSystem;
namespace Misc = VORA::Platform::Misc;

using tessavine_test::runningUnderWine;

// Set by the callback of the second ipcOpen in ReceivingThread and expected to stay false. It is
// atomic because the receiving thread would write it while the test's thread reads it.
std::atomic<bool> secondCallbackRan{false};

void show(const char* name, const std::string& value) { std::printf("%-36s %s\n", name, value.c_str()); }

// The first conversion only measures, the second fills the string. The length is passed
// explicitly, so no terminator is counted. The quotes make an empty path visible as "" in the
// output.
std::string utf8(const fs::path& path) {
    const std::wstring wide = path.wstring();
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return "\"" + out + "\"";
}

// A getter that throws by design when the system lacks the service; under
// Wine that is a known gap and printed as skipped.
void showThrowing(const char* name, const std::function<std::string()>& get) {
    // The getter is passed as a function and called in here, so that its exception arises inside
    // the try and not while the caller builds the arguments.
    try {
        show(name, get());
    } catch (const std::exception& e) {
        if (runningUnderWine()) {
            show(name, std::string("skipped (not available under Wine): ") + e.what());
        } else {
            ADD_FAILURE() << name << " answers on Windows; it threw: " << e.what();
        }
    }
}

// A folder of its own below the temporary folder, removed at the end.
struct TempFolder {
    fs::path path;
    explicit TempFolder(const std::wstring& name) {
        // The process id keeps test processes that run side by side out of each other's folders. A
        // folder left behind under the same name is removed first, so each test starts with an
        // empty one.
        path = fs::temp_directory_path() / (name + L"-" + std::to_wstring(::GetCurrentProcessId()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() {
        // Removal with an error code does not throw for a file that cannot be deleted, and an
        // exception leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Binary mode keeps line ends and NUL bytes as they are in the file. A file that cannot be opened
// reads as an empty string.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A null module means the executable of this process. The path serves as the expected value for
// the folder checks and as the program to start for the child processes.
fs::path ownProgram() {
    wchar_t exe[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return fs::path(exe);
}

TEST(WindowsFileSystem, LocationsAreTheSystemsFolders) {
    const fs::path exeFolder = ownProgram().parent_path();

    // The values are printed before they are checked, so the output shows all of them when a check
    // fails.
    show("bundlePath", utf8(FileSystem::bundlePath()));
    show("executablePath", utf8(FileSystem::executablePath()));
    show("mainResourceDirectory", utf8(FileSystem::mainResourceDirectory()));
    show("applicationSupportDirectory", utf8(FileSystem::applicationSupportDirectory()));
    show("documentDirectory", utf8(FileSystem::documentDirectory()));
    show("homeDirectory", utf8(FileSystem::homeDirectory()));
    show("tempDirectory", utf8(FileSystem::tempDirectory()));
    // Linked statically, the library's file is the program's.
    EXPECT_TRUE(FileSystem::bundlePath() == exeFolder) << "bundlePath is the folder of the file holding the library";
    EXPECT_TRUE(FileSystem::executablePath() == exeFolder) << "executablePath is the executable's folder";
    EXPECT_TRUE(FileSystem::mainResourceDirectory() == exeFolder / "resources")
        << "resources below the library's folder";
    EXPECT_TRUE(fs::is_directory(FileSystem::applicationSupportDirectory())) << "local application data exists";
    EXPECT_TRUE(fs::is_directory(FileSystem::homeDirectory())) << "profile folder exists";
    // Only an answer is required here, not that the folder exists.
    EXPECT_TRUE(!FileSystem::documentDirectory().empty()) << "documents folder known";
    const std::wstring temp = FileSystem::tempDirectory().wstring();
    EXPECT_TRUE(!temp.empty() && temp.back() == L'\\' && fs::is_directory(temp))
        << "temporary folder, trailing separator";
}

TEST(WindowsFileSystem, TemporaryFolderLongerThanTheSystemTakesIsEmpty) {
    // Read before TMP is changed; the last check compares with it to see that the variable is
    // back.
    const std::wstring temp = FileSystem::tempDirectory().wstring();
    {
        // The system reads the temporary folder from TMP: a name longer than
        // 259 characters gives nothing. (Wine already refuses 259, so the one
        // that fits is a character shorter.)
        wchar_t saved[MAX_PATH * 4] = {};
        // A length of 0 means TMP was not set. Restoring then passes null, which removes the
        // variable instead of leaving it empty.
        const DWORD savedLength = ::GetEnvironmentVariableW(L"TMP", saved, MAX_PATH * 4);
        // Three characters of drive, 254 of name and the final separator make 258. The next one is
        // 3 + 256 + 1 = 260. Neither folder exists, so only the length of the text can decide.
        const std::wstring fits = L"C:\\" + std::wstring(254, L'f') + L"\\";
        const std::wstring tooLong = L"C:\\" + std::wstring(256, L'l') + L"\\";
        ::SetEnvironmentVariableW(L"TMP", fits.c_str());
        EXPECT_TRUE(FileSystem::tempDirectory().wstring() == fits) << "a 258-character temporary folder is kept";
        ::SetEnvironmentVariableW(L"TMP", tooLong.c_str());
        EXPECT_TRUE(FileSystem::tempDirectory().empty()) << "a 260-character temporary folder gives an empty path";
        ::SetEnvironmentVariableW(L"TMP", savedLength > 0 ? saved : nullptr);
        EXPECT_TRUE(FileSystem::tempDirectory().wstring() == temp) << "TMP restored";
    }
}

TEST(WindowsFileSystem, TemporaryFolderNamesComeThroughTheAnsiCodePage) {
    {
        // The narrow temporary-folder name is in the ANSI code page. Names
        // the code page holds must come out as the wide call gives them,
        // also outside Latin-1 (the euro and the oe ligature of 1252); a
        // name it cannot hold (Cyrillic in 1252) must still be a path.
        wchar_t saved[MAX_PATH * 4] = {};
        // Kept for every pass of the loop below, which puts TMP back before the next folder is
        // made.
        const DWORD savedLength = ::GetEnvironmentVariableW(L"TMP", saved, MAX_PATH * 4);
        struct Case {
            const wchar_t* name;
            const char* label;
        };
        // The label is the same name as UTF-8 bytes, for the printed lines: U+00E9 becomes c3 a9
        // and the euro sign e2 82 ac.
        const Case cases[] = {
            {L"caf\u00e9", "caf\xc3\xa9"},
            {L"\u20ac-c\u0153ur", "\xe2\x82\xac-c\xc5\x93ur"},
            {L"\u043f\u0430\u043f\u043a\u0430", "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0"},
        };
        std::printf("   ANSI code page %u, file calls %s\n", ::GetACP(), ::AreFileApisANSI() ? "ANSI" : "OEM");
        for (const Case& c : cases) {
            // Made while TMP still has its old value, since TempFolder creates its folder below
            // the current temporary folder. Were TMP not restored at the end of a pass, the next
            // folder would end up inside this one.
            TempFolder folder(c.name);
            ::SetEnvironmentVariableW(L"TMP", folder.path.c_str());
            wchar_t wide[MAX_PATH] = {};
            // The returned length leaves out the terminator, so the expected text ends with the
            // separator the system appends.
            const DWORD wideLength = ::GetTempPathW(MAX_PATH, wide);
            const std::wstring expected(wide, wideLength);
            // The conversion below only measures, but it also reports whether a character had no
            // place in the code page. Best-fit replacements are switched off there, so a lookalike
            // letter counts as lost too.
            BOOL lost = FALSE;
            ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, expected.data(), static_cast<int>(expected.size()),
                                  nullptr, 0, nullptr, &lost);
            const fs::path got = FileSystem::tempDirectory();
            const std::string what = std::string("temporary folder named ") + c.label;
            // A name that was lost cannot be compared with the wide one, so only a non-empty path
            // is asked for. Every other name has to match exactly and lead to the folder.
            if (lost) {
                show(what.c_str(), "not in the ANSI code page: " + utf8(got));
                EXPECT_TRUE(!got.empty()) << (what + ": still a path");
            } else {
                EXPECT_TRUE(got.wstring() == expected) << (what + ": as GetTempPathW gives it (" + utf8(got) + ")");
                EXPECT_TRUE(fs::is_directory(got)) << (what + ": names the folder");
            }
            ::SetEnvironmentVariableW(L"TMP", savedLength > 0 ? saved : nullptr);
        }
    }
}

TEST(WindowsFileSystem, LibraryListingAndCreationDate) {
    {
        // Listing: exactly the lower-case ".dll" regular files.
        TempFolder folder(L"vora-list");
        // Each name but the first misses one condition: B.DLL the lower case, c.txt the extension
        // and e.dll.bak its place at the end. The folder d.dll has the right name but is not a
        // regular file. The temporary streams close at once and leave empty files.
        for (const wchar_t* name : {L"a.dll", L"B.DLL", L"c.txt", L"e.dll.bak"}) std::ofstream(folder.path / name);
        fs::create_directory(folder.path / "d.dll");
        const std::vector<std::string> names = FileSystem::loadLibrariesFromFolder(folder.path);
        // Names come back without their folder.
        EXPECT_TRUE(names == std::vector<std::string>{"a.dll"}) << "loadLibrariesFromFolder lists exactly a.dll";
        EXPECT_TRUE(FileSystem::loadLibrariesFromFolder(folder.path / "missing").empty())
            << "missing folder: empty list";
        EXPECT_TRUE(FileSystem::loadLibrariesFromFolder(folder.path / "a.dll").empty()) << "a file: empty list";
    }
    {
        // Creation time of a new file, also in a folder whose name the ANSI
        // code page cannot spell.
        TempFolder folder(L"vora-caf\u00e9-\u03a9\u6587");
        const fs::path file = folder.path / L"n\u00e9w";
        std::ofstream(file) << "x";
        const auto created = FileSystem::creationDate(file);
        // The age is taken against the clock right after the file was made. The range from -5 to
        // 60 seconds leaves room for a file time slightly ahead of the clock and for a slow
        // machine.
        const auto age = std::chrono::system_clock::now() - created;
        show("creationDate age (s)", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()));
        EXPECT_TRUE(age > std::chrono::seconds(-5) && age < std::chrono::seconds(60))
            << "creationDate of a new file in a non-ANSI folder is now";
        // A missing file is reported by the zero time, not by an exception.
        EXPECT_TRUE(FileSystem::creationDate(folder.path / "missing").time_since_epoch().count() == 0)
            << "creationDate of a missing file is the epoch";
    }
}

TEST(WindowsDurableFile, WritesTheBytesExactlyAndFailsWhereItCannot) {
    namespace DurableFile = VORA::Platform::DurableFile;
    TempFolder folder(L"vora-durable-\u00e9\u03a9");
    const fs::path file = folder.path / "TessavineSendEventBackup";
    const std::string bytes = std::string("line\r\nwith\0nul\n", 15) + std::string(100000, 'z');
    fs::path staging = file;
    staging += ".temp";
    std::string reason;
    EXPECT_TRUE(DurableFile::replaceFile(file, staging, bytes, reason)) << "replaceFile in a non-ANSI folder: " << reason;
    EXPECT_TRUE(readAll(file) == bytes) << "bytes come back exactly, no newline translation";
    EXPECT_TRUE(DurableFile::replaceFile(file, staging, "short", reason)) << "replaceFile again: " << reason;
    EXPECT_TRUE(readAll(file) == "short") << "a shorter content replaces a longer one whole";
    EXPECT_TRUE(!fs::exists(staging)) << "no staging file is left";
    EXPECT_TRUE(DurableFile::syncFolder(folder.path)) << "syncFolder of an existing folder";
    EXPECT_TRUE(!DurableFile::syncFolder(folder.path / "missing")) << "syncFolder of a missing folder fails";
    EXPECT_TRUE(!DurableFile::syncFolder(file)) << "syncFolder of a file fails";
    reason.clear();
    EXPECT_TRUE(!DurableFile::replaceFile(folder.path / "missing" / "f", folder.path / "missing" / "f.temp", bytes,
                                          reason))
        << "replaceFile into a missing folder fails";
    EXPECT_TRUE(!reason.empty()) << "and says why";
}

TEST(WindowsDeviceInformation, GettersAnswerInTheirFormats) {
    show("getPlatform", Misc::getPlatform());
    show("getOsVersion", Misc::getOsVersion());
    show("getAppVersion", Misc::getAppVersion());
    show("getCpuType", Misc::getCpuType());
    show("getCPUModel", Misc::getCPUModel());
    show("getDeviceModel", Misc::getDeviceModel());
    std::string gpus;
    // The brackets keep neighbouring names apart and would show an empty one as [].
    for (const std::string& gpu : Misc::getGPUModelList()) gpus += "[" + gpu + "] ";
    show("getGPUModelList", gpus);
    show("getDeviceName", Misc::getDeviceName());
    show("getUserName", Misc::getUserName());
    // These four may throw when the system lacks the service, so they go through showThrowing,
    // which fails the test on Windows but only prints a line under Wine.
    showThrowing("getCountry", [] { return Misc::getCountry(); });
    showThrowing("getLanguage", [] { return Misc::getLanguage(); });
    showThrowing("getAdvertisingId", [] { return Misc::getAdvertisingId(); });
    showThrowing("getIsLimitAdTracking", [] { return std::string(Misc::getIsLimitAdTracking() ? "true" : "false"); });
    show("getMcc / getMnc", "\"" + Misc::getMcc() + "\" \"" + Misc::getMnc() + "\"");
    show("getPhysicallyInstalledSystemMemory", std::to_string(Misc::getPhysicallyInstalledSystemMemory()));
    char gb[32];
    std::snprintf(gb, sizeof gb, "%.2f", Misc::getPhysicallyInstalledSystemMemoryGB());
    show("getPhysicallyInstalledSystemMemoryGB", gb);

    EXPECT_TRUE(Misc::getPlatform() == "W") << "platform letter";
    const std::string version = Misc::getOsVersion();
    int dots = 0;
    // The comparison adds 1 for each dot. Four numbers have three dots between them, and the check
    // below allows nothing but digits and dots.
    for (char c : version) dots += c == '.';
    EXPECT_TRUE(dots == 3 && version.find_first_not_of("0123456789.") == std::string::npos)
        << "four-number system version";
    EXPECT_TRUE(Misc::getCpuType() == "x64") << "x64 machine";
    EXPECT_TRUE(!Misc::getCPUModel().empty() && Misc::getCPUModel() != "unknown cpu") << "processor name read";
    EXPECT_TRUE(!Misc::getDeviceName().empty() && !Misc::getUserName().empty()) << "computer and user names";
    EXPECT_TRUE(Misc::getMcc().empty() && Misc::getMnc().empty()) << "no mobile network";
    // The limit is 268435456 bytes, or 256 MiB: low enough for real machines, yet above what a
    // count in kilobytes or megabytes would usually reach.
    EXPECT_TRUE(Misc::getPhysicallyInstalledSystemMemory() > (1LL << 28)) << "memory size";
    EXPECT_TRUE(Misc::getGPUModelList() == Misc::getGPUModelList()) << "adapter list stable";
}

TEST(WindowsDeviceInformation, DeviceModelOnASingleThreadedComThread) {
    // A thread in the single-threaded COM model gets no model and caches
    // nothing; the query itself is tried here on a fresh thread.
    std::string fromApartment = "unset";
    // COM is set up per thread, and a thread that has joined one model cannot change to the other.
    // A new thread is sure to enter the single-threaded one. It is joined at once, so the string
    // it writes is read only after it has ended.
    std::thread([&] {
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // Comes before the query, so that a model kept from an earlier call does not answer in its
        // place.
        VORA::Platform::Misc::releaseDeviceInformation();
        fromApartment = Misc::getDeviceModel();
        ::CoUninitialize();
    }).join();
    EXPECT_TRUE(fromApartment.empty()) << "getDeviceModel on a single-threaded COM thread is empty";
    // The model depends on the machine and may be empty, so only the agreement of two calls is
    // checked.
    EXPECT_TRUE(Misc::getDeviceModel() == Misc::getDeviceModel()) << "getDeviceModel answers again on another thread";
}

TEST(WindowsDeviceInformation, ProcessLookupByName) {
    // The process lookup finds this program by its name in any case.
    std::string name = ownProgram().filename().string();
    // The cast to unsigned char is needed because toupper is undefined for the negative values a
    // plain char can hold.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    show("getProcessorID(own name)", name + " -> " + std::to_string(Misc::getProcessorID(name)));
    // ctest runs each test of this program as a process of its own, so the
    // name may find another one of them: any process of this program counts.
    const long found = Misc::getProcessorID(name);
    std::wstring image(MAX_PATH, L'\0');
    // With no process found the owner holds null, the checks below turn false and nothing is
    // closed. Otherwise the handle is closed at the end of the test.
    const VORA::Platform::UniqueHandle process(
        found > 0 ? ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(found)) : nullptr);
    // On entry the size of the buffer, on return the number of characters written without the
    // terminator. The string is cut to it afterwards, or to nothing when the query failed.
    DWORD length = static_cast<DWORD>(image.size());
    const bool named = process && ::QueryFullProcessImageNameW(process.get(), 0, image.data(), &length);
    image.resize(named ? length : 0);
    // Only the file names are compared, without regard to case; 0 means equal.
    EXPECT_TRUE(named && ::lstrcmpiW(std::filesystem::path(image).filename().c_str(),
                                     ownProgram().filename().c_str()) == 0)
        << "a process of this program found by its name in upper case";
    EXPECT_TRUE(Misc::getProcessorID("no-such-program-here.exe") == 0) << "unknown name gives 0";
    show("getProcessorID(\"EXPLORER.EXE\")", std::to_string(Misc::getProcessorID("EXPLORER.EXE")));
    bool threw = false;
    // Only std::range_error counts. Any other exception leaves the test and fails it.
    try {
        Misc::getProcessorID("bad\xff.exe");
    } catch (const std::range_error&) {
        threw = true;
    }
    EXPECT_TRUE(threw) << "a name that is not UTF-8 throws std::range_error";
}

// Leaves all messages to the system, so a window of this class has no behaviour of its own that
// could affect the checks.
LRESULT CALLBACK plainWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// A class name can be registered only once per process, so the result is kept in a static. Its
// initialization is also sound when the first call comes from ReceivingThread's thread.
ATOM windowClass() {
    static const ATOM atom = [] {
        WNDCLASSW type{};
        type.lpfnWndProc = plainWindowProcedure;
        type.hInstance = ::GetModuleHandleW(nullptr);
        type.lpszClassName = L"VoraSmokeWindow";
        return ::RegisterClassW(&type);
    }();
    return atom;
}

// Takes the size of the client area, which is what the getters report, and adds the frame around
// it. AdjustWindowRect moves the left and top edges below zero, so the outer width is right minus
// left: with borders of 8, a client width of 320 gives -8 to 328, which is 336.
HWND makeWindow(bool visible, int clientWidth, int clientHeight) {
    RECT frame{0, 0, clientWidth, clientHeight};
    ::AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    // The class is named by its atom, which the call accepts in the low word of the name pointer.
    HWND window = ::CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(windowClass())), L"smoke",
                                    WS_OVERLAPPEDWINDOW, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    // Shown without being activated, so the test does not take the focus from other windows.
    if (visible) ::ShowWindow(window, SW_SHOWNOACTIVATE);
    return window;
}

TEST(WindowsMainWindow, SizeOfTheVisibleWindow) {
    EXPECT_TRUE(Misc::getWindowWidth() == 0 && Misc::getWindowHeight() == 0 && !Misc::getIsLandscapeWindow())
        << "no window: 0, 0, not landscape";
    // Made before the visible window and wider than it, so counting it by mistake would give 500.
    // It stays open to the end, so the later sizes have to come from choosing the visible one.
    HWND hidden = makeWindow(false, 500, 100);
    EXPECT_TRUE(Misc::getWindowWidth() == 0) << "a hidden window does not count";
    HWND window = makeWindow(true, 320, 200);
    show("window client size",
         std::to_string(Misc::getWindowWidth()) + " x " + std::to_string(Misc::getWindowHeight()));
    EXPECT_TRUE(Misc::getWindowWidth() == 320 && Misc::getWindowHeight() == 200 && Misc::getIsLandscapeWindow())
        << "320 x 200 client area, landscape";
    ::SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The square is a client size as well and gets its frame the same way as in makeWindow.
    RECT square{0, 0, 150, 150};
    ::AdjustWindowRect(&square, WS_OVERLAPPEDWINDOW, FALSE);
    ::SetWindowPos(window, nullptr, 0, 0, square.right - square.left, square.bottom - square.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Landscape needs a width greater than the height; equal sides are not enough.
    EXPECT_TRUE(Misc::getWindowWidth() == 150 && !Misc::getIsLandscapeWindow()) << "a square is not landscape";
    ::DestroyWindow(window);
    ::DestroyWindow(hidden);
}

// The receiving side on a thread of its own that owns the process's only
// window and runs a message loop, as a host's UI thread would.
class ReceivingThread {
public:
    explicit ReceivingThread(std::function<void(std::string)> callback) {
        // The window, the hook and the message loop all belong to this one thread, because the
        // system delivers a window's messages on the thread that created it.
        thread_ = std::thread([this, callback] {
            // Created before ipcOpen, so the process has its window by the time the receiver is
            // opened. Creating it also gives the thread the message queue that the destructor
            // posts to.
            HWND window = makeWindow(false, 10, 10);
            Misc::ipcOpen(callback);
            // Opening twice must leave the first callback in place; this one only records that it
            // ran.
            Misc::ipcOpen([](std::string) { secondCallbackRan = true; });
            {
                // The id and the flag are set under one lock, so whoever sees ready_ also sees the
                // id.
                std::lock_guard<std::mutex> lock(mutex_);
                threadId_ = ::GetCurrentThreadId();
                ready_ = true;
            }
            changed_.notify_all();
            MSG message;
            // GetMessageW gives 0 for WM_QUIT and -1 for an error, and the loop ends on both.
            // While it waits here, messages sent from other threads are delivered to the window.
            while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
            ::DestroyWindow(window);
        });
        std::unique_lock<std::mutex> lock(mutex_);
        // The constructor returns only when the receiver is open, so a test can send at once. The
        // predicate covers a notification that came before the wait began.
        changed_.wait(lock, [this] { return ready_; });
    }
    ~ReceivingThread() {
        ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        // The thread uses the members of this object, so it has to end before they are destroyed.
        // The posted WM_QUIT ends its loop.
        thread_.join();
    }

private:
    // Started in the constructor's body, not as an initializer, when the mutex and the condition
    // variable below already exist.
    std::thread thread_;
    // Guards ready_ and threadId_ during the start.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    DWORD threadId_ = 0;
};

// The context is the string that was given to setPieceObserver. It has to live until the observer
// is taken away again.
void captureDebugPiece(std::string_view piece, void* context) { static_cast<std::string*>(context)->append(piece); }

// In process: Wine damages the block a cross-process hook sees.
TEST(WindowsIpc, InProcessDeliveryAndClose) {
    const std::string self = std::to_string(::GetCurrentProcessId());
    std::vector<std::string> received;
    std::mutex receivedMutex;
    std::string debugText;
    // Set before the receiver starts, so the line written by its first ipcOpen is caught too.
    VORA::Platform::DebugOutput::setPieceObserver(&captureDebugPiece, &debugText);
    {
        // The callback runs on the receiving thread while the test reads the list on its own,
        // hence the mutex.
        ReceivingThread receiver([&](std::string text) {
            std::lock_guard<std::mutex> lock(receivedMutex);
            received.push_back(std::move(text));
        });
        Misc::ipcSend(self, "hello");
        // The block has 10,000 bytes, so 9,999 characters and the final NUL just fill it. The next
        // text has 10,000 characters, leaves no room for the NUL and is not delivered.
        Misc::ipcSend(self, std::string(9999, 'a'));
        Misc::ipcSend(self, std::string(10000, 'b'));
        // Seven bytes: three letters, a NUL and three more letters. The receiver reads up to the
        // NUL and gets "cut".
        Misc::ipcSend(self, std::string("cut\0off", 7));
        // None of these three may be delivered. The first is not a number and the second is too
        // large for a process id, and each adds one line of its own kind to the debug text. The
        // negative one must not reach the callback either.
        Misc::ipcSend("abc", "never");
        Misc::ipcSend("99999999999", "never");
        Misc::ipcSend("-5", "never");
        {
            // The sender waits for the callback: everything is here already.
            std::lock_guard<std::mutex> lock(receivedMutex);
            show("ipc messages received", std::to_string(received.size()));
            EXPECT_TRUE(received.size() == 3) << "three of the texts were delivered before ipcSend returned";
            EXPECT_TRUE(received.size() > 0 && received[0] == "hello") << "hello arrives as sent";
            EXPECT_TRUE(received.size() > 1 && received[1] == std::string(9999, 'a')) << "9,999 bytes arrive whole";
            EXPECT_TRUE(received.size() > 2 && received[2] == "cut") << "the text ends at its NUL";
        }
        // Closing from another thread than the hooked one removes the hook;
        // the window still gets the message, the callback does not.
        VORA::Platform::Misc::ipcClose();
        // Sent while the mutex is free. ipcSend waits for the receiver, so a callback that still
        // ran would block on a mutex held here and the test would hang instead of failing.
        Misc::ipcSend(self, "after close");
        std::lock_guard<std::mutex> lock(receivedMutex);
        EXPECT_TRUE(received.size() == 3) << "nothing is received after ipcClose";
        EXPECT_TRUE(!secondCallbackRan) << "a second ipcOpen keeps the first callback";
    }
    // Removed after the receiver has ended and before debugText goes out of scope, since the
    // observer holds a pointer to it.
    VORA::Platform::DebugOutput::setPieceObserver(nullptr, nullptr);
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (std::size_t at = debugText.find(text); at != std::string::npos; at = debugText.find(text, at + 1)) ++n;
        return n;
    };
    // ReceivingThread opens twice, yet the line may appear only once.
    EXPECT_TRUE(count("g_VORAWndHook is NULL") == 1) << "the open line once, for the first ipcOpen";
    // Three deliveries give three lines. The text that was too long and the one sent after the
    // close must add none.
    EXPECT_TRUE(count("Copy Data Called") == 3) << "one copy-data line per delivered message";
    EXPECT_TRUE(count("ipc Send Test std::invalid_argument") == 1) << "a text with no number is reported";
    EXPECT_TRUE(count("ipc Send Test std::exception") == 1) << "an id out of range is reported";
}

// The receiving process of the cross-process check: one window, the hook
// on its thread, and a line on standard output per message with what the
// hook's callback (which runs first) and the window procedure saw.
std::string hookSaw;

LRESULT CALLBACK recordingWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Everything else gets the default handling, which the creation of the window also depends on.
    if (message != WM_COPYDATA) return ::DefWindowProcW(window, message, wParam, lParam);
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const char* bytes = static_cast<const char*>(data->lpData);
    // The block may be longer than its text. The length is bounded by the block's size, so reading
    // stops there even without a NUL. The text is copied because the sender's data is valid only
    // during this call.
    const std::string windowSaw(bytes, strnlen(bytes, data->cbData));
    std::printf("size=%lu window=[%s] hook=[%s]\n", static_cast<unsigned long>(data->cbData), windowSaw.c_str(),
                hookSaw.c_str());
    // Standard output is a pipe here, and the other process waits for this very line.
    std::fflush(stdout);
    // Emptied after each message, so a hook that does not run next time shows as empty brackets
    // and not as the previous text.
    hookSaw.clear();
    // Only asks the loop to end; the reply to the sender is still returned first.
    if (windowSaw == "quit") ::PostQuitMessage(0);
    return TRUE;
}

// The window comes first, then the hook, then the ready line, because the other process sends as
// soon as it reads that line. The hook's callback and the window procedure run on this one thread,
// so hookSaw needs no lock.
int receiveAcrossProcesses() {
    WNDCLASSW type{};
    type.lpfnWndProc = recordingWindowProcedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"VoraSmokeReceiver";
    ::RegisterClassW(&type);
    HWND window = ::CreateWindowExW(0, L"VoraSmokeReceiver", L"receiver", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                    nullptr, type.hInstance, nullptr);
    Misc::ipcOpen([](std::string text) { hookSaw = std::move(text); });
    std::printf("ready\n");
    std::fflush(stdout);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    ::DestroyWindow(window);
    return 0;
}

// One line from the child, or what came within ten seconds: a receiver
// that never answers must not hang the check.
std::string readLine(tessavine_test::ChildProcess& child) {
    // A timeout turns into an empty line, which then fails the caller's comparison.
    std::string line = child.readLineFor(std::chrono::seconds(10)).value_or(std::string());
    // The child's standard output is in text mode.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Starts this same executable with the part as its first argument, which main looks at before any
// test runs. Errors go to the parent's error output, so they stay visible among the test's own
// lines.
tessavine_test::ChildSetup partOfThisProgram(const char* part, tessavine_test::Stream output) {
    tessavine_test::ChildSetup setup;
    setup.arguments = {ownProgram().u8string(), part};
    setup.output = output;
    setup.errors = tessavine_test::Stream::Inherit;
    return setup;
}

TEST(WindowsIpc, BlockReachesAnotherProcess) {
    tessavine_test::ChildProcess child(partOfThisProgram("ipc-receive", tessavine_test::Stream::Pipe));
    // A send before this line could find no window or no hook yet, so the test stops here if it
    // does not come.
    ASSERT_EQ(readLine(child), "ready") << "receiver process ready";

    // SendMessageW returns after the receiver's window procedure, so its
    // line is already in the pipe.
    const std::string id = std::to_string(child.pid());
    Misc::ipcSend(id, "across processes");
    const std::string seen = readLine(child);
    show("receiver saw", seen);
    // Searching backwards from position 0 tests for a prefix. The size is that of the whole block
    // and does not depend on the 16 characters of text.
    EXPECT_TRUE(seen.rfind("size=10000 window=[across processes]", 0) == 0)
        << "the 10,000-byte block reached the other process's window";
    // Checked apart from the window's part, because under Wine only the hook's copy is known to be
    // damaged while the window still has to get the text.
    if (seen.find("hook=[across processes]") == std::string::npos) {
        if (runningUnderWine()) {
            show("cross-process hook", "skipped (Wine hands a cross-process WM_COPYDATA hook a damaged block)");
        } else {
            ADD_FAILURE() << "the other process's hook callback got the text";
        }
    }
    Misc::ipcSend(id, "quit");
    // The quit message prints a line as well. Reading it shows that the message was handled before
    // the wait for the process begins.
    readLine(child);
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << "receiver ends";
}

// A process whose hooked thread ends inside a callback, as at process exit,
// where the system ends the other threads before the library's unload:
// closing must still return. Exit code 0 and "closed" when it does.
int closeAfterThreadEnded() {
    // Both events are reset by hand only, so a signal given before the wait starts is not lost.
    // This one says that the hook is in place, the other that the callback has been entered.
    HANDLE opened = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE entered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A real handle to the receiving thread. GetCurrentThread gives a value that means the caller
    // wherever it is used, so the thread duplicates it before the main thread can end and await
    // it.
    HANDLE hooked = nullptr;
    std::thread receiving([&] {
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &hooked, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        makeWindow(false, 10, 10);
        // The event is captured by value, since the callback outlives the statement that creates
        // it.
        Misc::ipcOpen([entered](std::string) {
            ::SetEvent(entered);
            ::Sleep(INFINITE);  // ended here by TerminateThread
        });
        ::SetEvent(opened);
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    });
    // The thread never comes back from its callback, so it cannot be joined, and destroying a
    // joinable std::thread would end the program.
    receiving.detach();
    // The send waits for a callback that never returns, so it needs a thread of its own; on the
    // main thread the steps below would not be reached.
    std::thread([opened] {
        if (::WaitForSingleObject(opened, 10000) != WAIT_OBJECT_0) return;
        Misc::ipcSend(std::to_string(::GetCurrentProcessId()), "never returns");
    }).detach();
    // Going on before the callback runs would end the thread in its message loop, which is a
    // different case. Code 2 tells the parent that this state was not reached.
    if (::WaitForSingleObject(entered, 10000) != WAIT_OBJECT_0) return 2;
    ::TerminateThread(hooked, 0);
    ::WaitForSingleObject(hooked, 10000);
    // Called only after the wait for the ended thread, so nothing is left that could finish the
    // callback. If this waited for it, the process would hang and the parent's time limit would
    // run out.
    VORA::Platform::Misc::ipcClose();
    std::printf("closed\n");
    std::fflush(stdout);
    ::ExitProcess(0);
}

TEST(WindowsIpc, CloseReturnsAfterTheHookedThreadEndedInACallback) {
    // The child inherits the output, as only its exit code matters here. The time limit turns a
    // close that never returns into a failed test.
    tessavine_test::ChildProcess child(partOfThisProgram("ipc-thread-ended", tessavine_test::Stream::Inherit));
    EXPECT_EQ(child.wait(std::chrono::seconds(15)), 0)
        << "ipcClose returns although the hooked thread ended inside a callback";
}

TEST(WindowsTcpPort, AListeningPortIsSkipped) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    // The address below leaves the port at 0, so the system picks a free one, which getsockname
    // then reads back.
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    int length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned short port = ntohs(address.sin_port);
    // If the search throws, this value remains. It still converts to a number and is not above the
    // port, so the check below fails with its message.
    std::string answer = "0";
    try {
        answer = Misc::getAvailableTCPPort(port);
    } catch (const std::exception& e) {
        show("getAvailableTCPPort threw", e.what());
    }
    show("listening / getAvailableTCPPort", std::to_string(port) + " / " + answer);
    // The search goes upwards only, so the answer has to be greater than the port that is taken.
    EXPECT_TRUE(answer != std::to_string(port) && std::stoi(answer) > port) << "a listening port is skipped";
    bool threw = false;
    try {
        // 65535 free or not, asking from it answers 65535 or nothing.
        const std::string last = Misc::getAvailableTCPPort(65535);
        // The last port is the only candidate, so no other text is acceptable when the call
        // returns.
        EXPECT_TRUE(last == "65535") << "from 65535: 65535 when it is free";
    } catch (const std::runtime_error& e) {
        // When 65535 is taken the exception must carry exactly this text; another runtime_error
        // fails the check.
        threw = std::string(e.what()) == "not found usable port";
        EXPECT_TRUE(threw) << "from 65535 when it is taken: not found usable port";
    }
    ::closesocket(listener);
    ::WSACleanup();
}

TEST(WindowsDebugOutput, ObserverGetsThePiecesAsUtf8) {
    std::string seen;
    VORA::Platform::DebugOutput::setPieceObserver(&captureDebugPiece, &seen);
    // The emoji lies beyond 16 bits and takes two units in UTF-16, which have to be joined into
    // the four bytes f0 9f 98 80. The observer appends piece after piece, so the expected text has
    // nothing between the two writes.
    VORA::Platform::DebugOutput::writeWide(u"caf\u00e9 \U0001F600");
    VORA::Platform::DebugOutput::writeNarrow("narrow\n");
    // Taken away before the last two writes, so they go to the system and do not end up in seen.
    VORA::Platform::DebugOutput::setPieceObserver(nullptr, nullptr);
    EXPECT_TRUE(seen == "caf\xc3\xa9 \xf0\x9f\x98\x80narrow\n") << "observer gets the pieces as UTF-8";
    // Without an observer the pieces go to the system service.
    VORA::Platform::DebugOutput::writeWide(u"[smoke] wide piece to OutputDebugStringW\n");
    VORA::Platform::DebugOutput::writeNarrow("[smoke] narrow piece to OutputDebugStringA\n");
}

}  // namespace

// The other process's parts are chosen by the first argument; anything
// else is the test program.
int main(int argc, char** argv) {
    // Without a buffer each line is out at once, so nothing printed is lost when the process ends
    // abruptly, and the lines keep their order beside the error output.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Without an argument the part is empty, matches no name and the tests run.
    const std::string part = argc > 1 ? argv[1] : "";
    // Decided before the test framework starts, so a child plays only its part, and its result
    // becomes the exit code the parent checks.
    if (part == "ipc-receive") return receiveAcrossProcesses();
    if (part == "ipc-thread-ended") return closeAfterThreadEnded();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
