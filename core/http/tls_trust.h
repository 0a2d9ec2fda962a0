// Which certificate authorities a TLS peer is checked against, set on every
// easy handle: the system's own store, or one CA file that a test build of
// the plug-in names (see TESSAVINE_TEST_CA_FILE); a release build never
// names one.
#pragma once

#include <curl/curl.h>

namespace VORA::Core::TlsTrust {

// From now on peers are checked against this PEM file alone; nullptr goes
// back to the system's store. The text must outlive every later request.
void useCaFile(const char* path);
const char* caFile();

// Sets the CA options of one easy handle. With libcurl's built-in bundle the
// bundle alone is used (no CA folder), since libcurl keeps a parsed bundle
// for later connections but reads a folder again for every one.
void apply(CURL* handle);

}  // namespace VORA::Core::TlsTrust
