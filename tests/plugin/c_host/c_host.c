/* A host written in C: compiles the public plug-in header as C, loads the
   plug-in at run time, reads its version, hands it commands through the
   interface record and unloads it.

     c_host PLUGIN

   The commands hold one event behind a sign-in gate, so nothing goes to the
   network and the unload writes it to the backup file next to the plug-in,
   where the caller finds it. Prints "version <text>" and exits 0, or names
   what failed and exits 1. */
#include <stdio.h>
#include <string.h>

#include "vora/plugin_interface.h"

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library openLibrary(const char* path) { return LoadLibraryA(path); }
static void* findSymbol(Library library, const char* name) {
    /* GetProcAddress gives a function pointer as a FARPROC; the cast through
       the union keeps -Wpedantic quiet about object and function pointers. */
    union {
        FARPROC function;
        void* object;
    } symbol;
    symbol.function = GetProcAddress(library, name);
    return symbol.object;
}
static void closeLibrary(Library library) { FreeLibrary(library); }
#else
#include <dlfcn.h>
typedef void* Library;
static Library openLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* findSymbol(Library library, const char* name) { return dlsym(library, name); }
static void closeLibrary(Library library) { dlclose(library); }
#endif

typedef VoraPluginInterface* (*CreateFn)(void);
typedef const char* (*VersionFn)(void);

int main(int argc, char** argv) {
    Library library;
    CreateFn create;
    VersionFn version;
    VoraPluginInterface* plugin;
    void* symbol;

    if (argc != 2) {
        fputs("usage: c_host PLUGIN\n", stderr);
        return 1;
    }
    library = openLibrary(argv[1]);
    if (!library) {
        fprintf(stderr, "c_host: cannot load %s\n", argv[1]);
        return 1;
    }
    /* POSIX lets a data pointer carry a function's address; copying its bytes
       keeps ISO C's pedantic mode quiet. */
    symbol = findSymbol(library, "createVoraPluginInterface");
    memcpy(&create, &symbol, sizeof create);
    symbol = findSymbol(library, "tessavineTrackerVersion");
    memcpy(&version, &symbol, sizeof version);
    if (!create || !version) {
        fputs("c_host: createVoraPluginInterface or tessavineTrackerVersion is missing\n", stderr);
        return 1;
    }
    plugin = create();
    if (!plugin || !plugin->triggerEventCallback || plugin != create()) {
        fputs("c_host: no usable interface record\n", stderr);
        return 1;
    }
    printf("version %s\n", version());

    plugin->triggerEventCallback(
        "{\"event\":\"InitTracker\",\"body\":{\"did\":\"c-host-device\",\"config\":{\"appId\":\"c.host\","
        "\"appVersion\":\"1.0\",\"zoneType\":1,\"win:DeferSendUntilGate\":\"SIGNIN\",\"win:DeferScope\":\"ALL\"}}}");
    plugin->triggerEventCallback(
        "{\"event\":\"SendEvent\",\"body\":{\"eventName\":\"held_by_a_c_host\",\"customAttributes\":{\"n\":1}}}");
    closeLibrary(library);
    return 0;
}
