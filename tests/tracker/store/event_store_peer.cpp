// The other process of the folder-sharing tests: opens the store of the
// folder given first, prints "restored <name>" for each event it restored,
// keeps an event for each further argument, flushes and prints "ready
// <log path>". Then, one command a line on its standard input: "keep <name>"
// (kept and flushed: "kept"), "close" (the store let go: "closed", and the
// program ends). At the end of its input it ends without closing the store,
// as a killed process would.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/tracker/store/store_test_support.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    using namespace tessavine_test::store;
    auto* open = new OpenStore(std::filesystem::u8path(argv[1]));
    for (const std::string& name : open->sink.names()) std::cout << "restored " << name << "\n";
    for (int i = 2; i < argc; ++i) keep(*open->store, argv[i]);
    open->store->flush();
    std::cout << "ready " << open->store->logPath().u8string() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("keep ", 0) == 0) {
            keep(*open->store, line.substr(5));
            open->store->flush();
            std::cout << "kept" << std::endl;
        } else if (line == "close") {
            delete open;
            std::cout << "closed" << std::endl;
            return 0;
        }
    }
    std::_Exit(0);
}
