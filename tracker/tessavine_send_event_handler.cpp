#include "tracker/tessavine_send_event_handler.h"

// The event pipeline plugs in here; until it does, ordinary events are dropped.
namespace VORA::Tracker {

TessavineSendEventHandler::TessavineSendEventHandler(std::weak_ptr<SharedContext>,
                                                     const std::map<std::string, std::string>&) {}

TessavineSendEventHandler::~TessavineSendEventHandler() = default;

void TessavineSendEventHandler::start() {}

void TessavineSendEventHandler::queueEvent(const std::string&, const Core::JsonValue&,
                                           const Core::JsonValue&) {}

void TessavineSendEventHandler::onSignIn() {}

bool TessavineSendEventHandler::closeGate() { return false; }

}  // namespace VORA::Tracker
