// The debugger-string service of Windows: wide pieces go out with
// OutputDebugStringW, byte pieces with OutputDebugStringA. With no debugger
// or viewer listening the system drops them; the library cannot tell, so it
// always writes.
#include "platform/debug_output.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>

#include "platform/debug_output_observer.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform::DebugOutput {
namespace {

// Constant-initialised, with no destructor to run at unload: pieces are
// still written while the library unloads.
std::atomic<bool> closed{false};

std::size_t wideLength(const char16_t* text) {
    std::size_t length = 0;
    while (text[length] != u'\0') ++length;
    return length;
}

}  // namespace

void initialize() {}

bool discardsEverything() {
    return closed.load(std::memory_order_relaxed) && !observerSet();
}

void shutdown() { closed.store(true, std::memory_order_relaxed); }

void writeWide(const char16_t* text) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");
    const wchar_t* wide = reinterpret_cast<const wchar_t*>(text);
    // A lone surrogate cannot come from the logger; the observer sees U+FFFD.
    if (observerSet() && toObserver(WideText::toUtf8Replacing(std::wstring_view(wide, wideLength(text))))) return;
    if (closed.load(std::memory_order_relaxed)) return;
    ::OutputDebugStringW(wide);
}

void writeNarrow(const char* text) {
    if (observerSet() && toObserver(text)) return;
    if (closed.load(std::memory_order_relaxed)) return;
    ::OutputDebugStringA(text);
}

}  // namespace VORA::Platform::DebugOutput
