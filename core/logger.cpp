#include "vora/core/logger.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/debug_output.h"

namespace VORA::Core::Logger {
namespace {

std::atomic<bool> useCoreLog{false};

// Strict UTF-8 to UTF-16: overlong forms, surrogates, code points above
// U+10FFFF and cut-off sequences are malformed, as for the standard converter.
std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        char32_t cp;
        int trail;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++p;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            cp = lead & 0x1F;
            trail = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0F;
            trail = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07;
            trail = 3;
        } else {
            throw std::range_error("bad conversion");
        }
        if (end - p <= trail) throw std::range_error("bad conversion");
        for (int i = 1; i <= trail; ++i) {
            if ((p[i] & 0xC0) != 0x80) throw std::range_error("bad conversion");
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        const bool overlong = (trail == 2 && cp < 0x800) || (trail == 3 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error("bad conversion");
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        p += trail + 1;
    }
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
