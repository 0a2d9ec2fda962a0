#include "vora/core/logger.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/debug_output.h"
#include "platform/utf8.h"

namespace VORA::Core::Logger {
namespace {

std::atomic<bool> useCoreLog{false};

// A fresh conversion per call; malformed input fails as the standard
// converter does.
std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    if (!Platform::appendUtf16(text, out)) throw std::range_error("bad conversion");
    return out;
}

}  // namespace

void Log(const std::string& message) { Log(message, false); }

void Log(const std::string& message, bool always) {
    if (!always && !useCoreLog.load(std::memory_order_relaxed)) return;
    // Nothing would be seen: spare the conversion (a request body per send).
    if (Platform::DebugOutput::discardsEverything()) return;
    try {
        const std::u16string wide = utf8ToUtf16(message);
        Platform::DebugOutput::writeWide(wide.c_str());
    } catch (const std::exception& e) {
        Platform::DebugOutput::writeNarrow(message.c_str());
        try {
            const std::string report = std::string("[Loogger] Exception Occur! : ") + e.what();
            Platform::DebugOutput::writeNarrow(report.c_str());
        } catch (const std::exception&) {
            // Out of memory while reporting: the line break below still ends the line.
        }
    }
    Platform::DebugOutput::writeNarrow("\n");
}

bool LogSetting::getUseVoraCoreLog() { return useCoreLog.load(std::memory_order_relaxed); }

void LogSetting::setUseVoraCoreLog(bool use) { useCoreLog.store(use, std::memory_order_relaxed); }

}  // namespace VORA::Core::Logger
