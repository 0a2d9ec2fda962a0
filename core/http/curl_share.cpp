#include "core/http/curl_share.h"

#include <atomic>

#include "base/mutex.h"

namespace VORA::Core::CurlShare {
namespace {

// One lock per kind of shared data, as libcurl asks for: a thread resuming a
// TLS session must not wait for one reading the DNS cache. Constant-
// initialised and trivially destructible, so unloading order does not matter.
Base::Mutex locks[CURL_LOCK_DATA_LAST];
std::atomic<CURLSH*> theShare{nullptr};

// libcurl takes a lock in one callback and gives it up in the other, which
// the analysis cannot pair: neither of the two is checked.
void lockData(CURL*, curl_lock_data data, curl_lock_access, void*) NO_THREAD_SAFETY_ANALYSIS {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) locks[data].lock();
}

void unlockData(CURL*, curl_lock_data data, void*) NO_THREAD_SAFETY_ANALYSIS {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) locks[data].unlock();
}

}  // namespace

void create() {
    if (theShare.load() != nullptr) return;
    CURLSH* share = curl_share_init();
    if (share == nullptr) return;
    const bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockData) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockData) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
        curl_share_cleanup(share);
        return;
    }
    theShare = share;
}

void destroy() {
    CURLSH* share = theShare.exchange(nullptr);
    // CURLSHE_IN_USE means an easy handle still holds it: the process's end
    // releases it then.
    if (share != nullptr) curl_share_cleanup(share);
}

CURLSH* get() { return theShare.load(); }

}  // namespace VORA::Core::CurlShare
