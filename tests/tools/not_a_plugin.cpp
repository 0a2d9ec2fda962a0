// A shared library that loads but is no tracker plug-in: it lacks the factory.
extern "C" int notATrackerPlugin() { return 0; }
