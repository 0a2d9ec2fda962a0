// The host of the exit test: loads the plug-in from a private copy in FOLDER,
// holds every event behind a gate that never opens, keeps THREADS threads
// sending events as fast as they can, and ends the process while they are
// inside the entry function, as a game that quits does: ExitProcess on
// Windows, exit() elsewhere. It writes how many calls had returned 100 ms
// before the end, each as one line.
//
//   exit_save_host FOLDER THREADS
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/plugin_library.h"
#include "vora/plugin_interface.h"

namespace {

// Never unloaded: the process ends with it loaded, as a game's does. Held at
// namespace scope, where LeakSanitizer sees it still referenced at the end.
tessavine_test::PluginLibrary* plugin = nullptr;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    plugin = new tessavine_test::PluginLibrary(argv[1]);
    const auto create = plugin->function<VoraPluginInterface* (*)()>("createVoraPluginInterface");
    if (create == nullptr) return 3;
    const auto send = create()->triggerEventCallback;
    send(R"({"event":"InitTracker","body":{"did":"exit-device","config":{"appId":"com.example.exit",)"
         R"("win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL"}}})");

    std::atomic<long> returned{0};
    const int count = std::atoi(argv[2]);
    for (int t = 0; t < count; ++t) {
        std::thread([&returned, send, t] {
            // Each command is made in place, allocating nothing: the threads
            // are inside the plug-in whenever they are not between two calls.
            // (A thread ended inside the host's own allocation can stall the
            // end of the process under Wine, plug-in or none.)
            static constexpr char kHead[] = R"({"event":"SendEvent","body":{"eventName":"busy","customAttributes":{"id":")";
            static constexpr char kTail[] = R"("}}})";
            char command[sizeof kHead + 48 + sizeof kTail];
            char* const id = std::copy(kHead, kHead + sizeof kHead - 1, command);
            for (long i = 0;; ++i) {
                char* at = std::to_chars(id, id + 20, t).ptr;
                *at++ = '-';
                at = std::to_chars(at, at + 20, i).ptr;
                *std::copy(kTail, kTail + sizeof kTail - 1, at) = '\0';
                send(command);
                returned.fetch_add(1);
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("returned %ld\n", returned.load());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#ifdef _WIN32
    ::ExitProcess(0);
#else
    std::exit(0);
#endif
}
