/* A stand-in for a game, to check under the receiver in CI: it loads the
 * plug-in as the game does and plays a short session. Build it, then
 *
 *   vora-host --receiver --expect examples/game-check.expect.jsonl -- ./game-check PLUGIN
 *
 * vora-host starts the receiver, runs the game with http_proxy pointing at
 * it, stops the receiver when the game ends, and exits with the check's
 * status (or the game's own, when the game fails). PLUGIN must be a build
 * with http:// endpoints (the loopback build): the receiver sees nothing
 * else. On Windows the same with vora-host.exe and the DLL.
 *
 * Exit status: 0 done, 2 wrong usage, 3 the plug-in cannot be loaded. */
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "vora/plugin_interface.h"

typedef VoraPluginInterface* (*CreateFn)(void);

static const char* const kSession[] = {
    "{\"event\":\"InitTracker\",\"body\":{\"did\":\"ci-device-1\",\"platform\":\"steam\","
    "\"config\":{\"appId\":\"com.example.skyforge\",\"appVersion\":\"1.4.0\",\"zoneType\":1}}}",
    "{\"event\":\"SendEvent\",\"body\":{\"eventName\":\"game_started\",\"customAttributes\":{\"mode\":\"ci\"}}}",
    "{\"event\":\"SendRevenueEvent\",\"body\":{\"eventName\":\"tessavine.ecommerce.order.completed\","
    "\"data\":{\"itemCount\":1,\"pid\":\"gem_pack_small\",\"price\":\"4.99\",\"title\":\"Small gem "
    "pack\",\"currency\":\"EUR\","
    "\"refId\":\"ci-order-1\"}}}",
};

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: game-check PLUGIN\n");
        return 2;
    }
#ifdef _WIN32
    HMODULE library = LoadLibraryA(argv[1]);
    CreateFn create = library ? (CreateFn)(void (*)(void))GetProcAddress(library, "createVoraPluginInterface") : NULL;
#else
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CreateFn create = library ? (CreateFn)dlsym(library, "createVoraPluginInterface") : NULL;
#endif
    if (create == NULL) {
        fprintf(stderr, "game-check: cannot load the plug-in %s\n", argv[1]);
        return 3;
    }
    VoraPluginInterface* plugin = create();
    for (size_t i = 0; i < sizeof kSession / sizeof kSession[0]; ++i) plugin->triggerEventCallback(kSession[i]);
#ifdef _WIN32
    /* The DLL stays loaded until the process ends and then saves what it has
     * not sent; a real game runs long enough for its worker to send. */
    FreeLibrary(library);
    Sleep(2000);
#else
    dlclose(library); /* sends what is queued (at most 2 s) */
#endif
    return 0;
}
