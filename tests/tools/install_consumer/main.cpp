// Calls the plug-in's exported interfaces through the installed headers.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "vora/core/logger.h"
#include "vora/core/string_util.h"
#include "vora/platform/file_system.h"
#include "vora/plugin_interface.h"
#include "vora/version.h"

namespace {

// Failed checks only add to this count, so the run goes on to the later ones and main turns the
// total into the exit status.
int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    VoraPluginInterface* plugin = createVoraPluginInterface();
    check(plugin != nullptr && plugin->triggerEventCallback == &TriggerVoraThirdPartyTrackerEventCallbackFunc,
          "the interface record does not point at the entry function");
    // No result is checked: this step passes when the call returns.
    plugin->triggerEventCallback(R"({"event":"NoSuchCommand"})");

    check(!VORA::Core::Logger::LogSetting::getUseVoraCoreLog(), "core log is on at load");
    // The first three bytes, "hos", give aG9z; the single byte left over, "t", gives dA and two
    // padding signs.
    check(VORA::Core::StringUtil::base64Encode(std::string("host")) == "aG9zdA==", "base64Encode");

#ifdef EXPECTED_VERSION
    check(std::strcmp(tessavineTrackerVersion(), EXPECTED_VERSION) == 0,
          "tessavineTrackerVersion() is not the package's version");
#endif
#ifdef EXPECTED_LIBRARY_DIR
    // The plug-in locates itself: its backup file lives there.
    std::error_code error;
    // With an error_code the comparison does not throw: a path that does not exist gives false and
    // counts as a failure.
    check(std::filesystem::equivalent(VORA::Platform::FileSystem::bundlePath(), EXPECTED_LIBRARY_DIR, error),
          "bundlePath is not the folder of the installed library");
#endif
    if (failures == 0) std::puts("consumer: ok");
    return failures == 0 ? 0 : 1;
}
