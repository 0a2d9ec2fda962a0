// What became of one send, as far as the server is concerned.
#pragma once

namespace VORA::Tracker {

enum class SendOutcome {
    Delivered,  // answered 200
    // The server may have taken it: any other answer, or a failure after the
    // request went out. Never sent again, whatever the settings.
    Failed,
    // Certainly not taken: it never reached the server (name not resolved,
    // connection refused or timed out, TLS handshake failed), or the server
    // answered 429 or 503.
    NotTaken,
};

}  // namespace VORA::Tracker
