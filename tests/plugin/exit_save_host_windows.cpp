// The host of the exit-save test: loads the plug-in from the given path,
// holds every event behind a gate that never opens, keeps eight threads
// sending events as fast as they can, and ends the process with
// ExitProcess while they are inside the entry function, as a game that
// quits does. Before that it writes how many calls had returned.
//
//   exit_save_host PLUGIN.dll
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vora/plugin_interface.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 1;
    HMODULE plugin = ::LoadLibraryW(argv[1]);
    if (plugin == nullptr) return 2;
    using Create = VoraPluginInterface* (*)();
    const auto create = reinterpret_cast<Create>(
        reinterpret_cast<void*>(::GetProcAddress(plugin, "createVoraPluginInterface")));
    if (create == nullptr) return 3;
    const auto send = create()->triggerEventCallback;
    send(R"({"event":"InitTracker","body":{"did":"exit-device","config":{"appId":"com.example.exit",)"
         R"("win:DeferSendUntilGate":"SIGNIN","win:DeferScope":"ALL"}}})");

    std::atomic<long> returned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&returned, send, t] {
            for (long i = 0;; ++i) {
                const std::string command = R"({"event":"SendEvent","body":{"eventName":"busy","customAttributes":)"
                                            R"({"id":")" + std::to_string(t) + "-" + std::to_string(i) + R"("}}})";
                send(command.c_str());
                returned.fetch_add(1);
            }
        });
    }
    ::Sleep(300);
    std::printf("returned %ld\n", returned.load());
    std::fflush(stdout);
    ::ExitProcess(0);
}
