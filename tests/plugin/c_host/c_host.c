/* A host written in C: compiles the public plug-in header as C, loads the
   plug-in at run time, reads its version, switches the core log on and off
   with tessavineTrackerSetLog, hands it commands through the interface
   record and unloads it.

     c_host PLUGIN

   The commands hold one event behind a sign-in gate, so nothing goes to the
   network and the unload writes it to the backup file next to the plug-in,
   where the caller finds it. Prints "version <text>" and "log at load on"
   (or "off": TESSAVINE_LOG=1 switches it on) and exits 0, or names what
   failed and exits 1. */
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
typedef void (*SetLogFn)(int);
/* The C++ getter of the switch, only to see what the C export did: it
   returns a C++ bool, which is a C _Bool on these platforms' ABIs. */
typedef _Bool (*GetLogFn)(void);
#define GET_LOG_SYMBOL "_ZN4VORA4Core6Logger10LogSetting17getUseVoraCoreLogEv"

/* Stores the address of `name` (or a null pointer) in the function pointer
   at `function`. POSIX lets a data pointer carry a function's address;
   copying its bytes keeps ISO C's pedantic mode quiet. */
static void loadSymbol(Library library, const char* name, void* function, size_t size) {
    void* symbol = findSymbol(library, name);
    memcpy(function, &symbol, size);
}

int main(int argc, char** argv) {
    Library library;
    CreateFn create;
    VersionFn version;
    SetLogFn setLog;
    GetLogFn getLog;
    VoraPluginInterface* plugin;
    int atLoad;

    if (argc != 2) {
        fputs("usage: c_host PLUGIN\n", stderr);
        return 1;
    }
    library = openLibrary(argv[1]);
    if (!library) {
        fprintf(stderr, "c_host: cannot load %s\n", argv[1]);
        return 1;
    }
    loadSymbol(library, "createVoraPluginInterface", &create, sizeof create);
    loadSymbol(library, "tessavineTrackerVersion", &version, sizeof version);
    loadSymbol(library, "tessavineTrackerSetLog", &setLog, sizeof setLog);
    loadSymbol(library, GET_LOG_SYMBOL, &getLog, sizeof getLog);
    if (!create || !version || !setLog || !getLog) {
        fputs(
            "c_host: createVoraPluginInterface, tessavineTrackerVersion, tessavineTrackerSetLog or the "
            "log getter is missing\n",
            stderr);
        return 1;
    }
    atLoad = getLog();
    setLog(1);
    if (!getLog()) {
        fputs("c_host: tessavineTrackerSetLog(1) left the core log off\n", stderr);
        return 1;
    }
    setLog(0);
    if (getLog()) {
        fputs("c_host: tessavineTrackerSetLog(0) left the core log on\n", stderr);
        return 1;
    }
    plugin = create();
    if (!plugin || !plugin->triggerEventCallback || plugin != create()) {
        fputs("c_host: no usable interface record\n", stderr);
        return 1;
    }
    printf("version %s\n", version());
    printf("log at load %s\n", atLoad ? "on" : "off");

    plugin->triggerEventCallback(
        "{\"event\":\"InitTracker\",\"body\":{\"did\":\"c-host-device\",\"config\":{\"appId\":\"c.host\","
        "\"appVersion\":\"1.0\",\"zoneType\":1,\"win:DeferSendUntilGate\":\"SIGNIN\",\"win:DeferScope\":\"ALL\"}}}");
    plugin->triggerEventCallback(
        "{\"event\":\"SendEvent\",\"body\":{\"eventName\":\"held_by_a_c_host\",\"customAttributes\":{\"n\":1}}}");
    closeLibrary(library);
    return 0;
}
