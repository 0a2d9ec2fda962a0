// The debugger-string service of Windows: wide pieces go out with
// OutputDebugStringW, byte pieces with OutputDebugStringA. With no debugger
// or viewer listening the system drops them; the library cannot tell, so it
// always writes.
#include "platform/debug_output.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform::DebugOutput {
namespace {

// Constant-initialised, with no destructor to run at unload: pieces are
// still written while the library unloads.
std::atomic<bool> closed{false};
std::mutex observerMutex;
PieceObserver observer = nullptr;
void* observerContext = nullptr;
std::atomic<bool> observed{false};

std::size_t wideLength(const char16_t* text) {
    std::size_t length = 0;
    while (text[length] != u'\0') ++length;
    return length;
}

// True when the observer took the piece.
template <typename MakePiece>
bool toObserver(MakePiece&& makePiece) {
    if (!observed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(observerMutex);
    if (observer == nullptr) return false;
    observer(makePiece(), observerContext);
    return true;
}

}  // namespace

void initialize() {}

bool discardsEverything() {
    return closed.load(std::memory_order_relaxed) && !observed.load(std::memory_order_relaxed);
}

void shutdown() { closed.store(true, std::memory_order_relaxed); }

void writeWide(const char16_t* text) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
    const wchar_t* wide = reinterpret_cast<const wchar_t*>(text);
    // A lone surrogate cannot come from the logger; the observer sees U+FFFD.
    if (toObserver([&] { return WideText::toUtf8Replacing(std::wstring_view(wide, wideLength(text))); })) return;
    if (closed.load(std::memory_order_relaxed)) return;
    ::OutputDebugStringW(wide);
}

void writeNarrow(const char* text) {
    if (toObserver([&] { return std::string_view(text); })) return;
    if (closed.load(std::memory_order_relaxed)) return;
    ::OutputDebugStringA(text);
}

void setPieceObserver(PieceObserver newObserver, void* context) {
    std::lock_guard<std::mutex> lock(observerMutex);
    observer = newObserver;
    observerContext = context;
    observed.store(newObserver != nullptr, std::memory_order_relaxed);
}

}  // namespace VORA::Platform::DebugOutput
