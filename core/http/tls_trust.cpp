#include "core/http/tls_trust.h"

#include <atomic>

namespace VORA::Core::TlsTrust {
namespace {

// Constant-initialised: a variant's static set-up may name its file before
// anything else of the library has run.
std::atomic<const char*> testCaFile{nullptr};

// 0: not known yet, 1: libcurl has a built-in bundle, 2: it has none.
std::atomic<int> builtInBundle{0};

bool hasBuiltInBundle(CURL* handle) {
    int known = builtInBundle.load(std::memory_order_relaxed);
    if (known == 0) {
        char* bundle = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAINFO came with 7.84
        if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) != CURLE_OK) bundle = nullptr;
#else
        (void)handle;
#endif
        known = bundle != nullptr && *bundle != '\0' ? 1 : 2;
        builtInBundle.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

}  // namespace

void useCaFile(const char* path) { testCaFile.store(path); }

const char* caFile() { return testCaFile.load(); }

void apply(CURL* handle) {
    // The TLS libraries without CA files or folders (Schannel with its own
    // store) refuse these options; the store they use stays.
    if (const char* file = caFile()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, file);
        curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        // A test CA publishes no revocation list: Schannel, checking by hand,
        // would refuse every peer it signed for that alone.
        curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
        return;
    }
    if (hasBuiltInBundle(handle)) curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace VORA::Core::TlsTrust
