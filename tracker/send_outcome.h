// What became of one send, as far as the server is concerned.
#pragma once

#include <chrono>

namespace VORA::Tracker {

struct SendOutcome {
    enum Kind {
        Delivered,  // answered 200
        // The server may have taken it: any other answer, or a failure after
        // the request went out. Never sent again, whatever the settings.
        Failed,
        // Certainly not taken: it never reached the server (name not
        // resolved, connection refused or timed out, TLS handshake failed),
        // or the server answered 429 or 503.
        NotTaken,
        // The server failed on it (500, 502, 504): sent again, as one not
        // taken is, unless keeping unsent events is off.
        ServerError,
    };

    SendOutcome(Kind kind) : kind(kind) {}  // NOLINT: a kind is an outcome
    SendOutcome(Kind kind, std::chrono::steady_clock::duration retryAfter)
        : kind(kind), retryAfter(retryAfter) {}

    bool operator==(Kind other) const { return kind == other; }
    bool operator!=(Kind other) const { return kind != other; }
    // Worth another attempt: the server did not take it or failed on it.
    bool worthRetrying() const { return kind == NotTaken || kind == ServerError; }

    Kind kind;
    // The wait a 429 or 503 asked for in "Retry-After" (at most 5 minutes);
    // zero when it asked for none.
    std::chrono::steady_clock::duration retryAfter{};
};

}  // namespace VORA::Tracker
