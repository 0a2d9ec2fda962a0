#include "vora/core/logger.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/utf8.h"
#include "platform/debug_output.h"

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
    // The line goes out in one write, its line feed included: lines logged
    // by several threads at once then never run into each other. The output
    // takes NUL-terminated texts, so the line ends at the message's first NUL.
    try {
        std::u16string wide = utf8ToUtf16(message);
        wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
        wide.push_back(u'\n');
        Platform::DebugOutput::writeWide(wide.c_str());
        return;
    } catch (const std::exception& e) {
        try {
            std::string line(message.c_str());
            line += "[Loogger] Exception Occur! : ";
            line += e.what();
            line += '\n';
            Platform::DebugOutput::writeNarrow(line.c_str());
            return;
        } catch (const std::exception&) {
            // Out of memory while reporting: the pieces go out one by one.
        }
    }
    Platform::DebugOutput::writeNarrow(message.c_str());
    Platform::DebugOutput::writeNarrow("\n");
}

bool LogSetting::getUseVoraCoreLog() { return useCoreLog.load(std::memory_order_relaxed); }

void LogSetting::setUseVoraCoreLog(bool use) { useCoreLog.store(use, std::memory_order_relaxed); }

}  // namespace VORA::Core::Logger
