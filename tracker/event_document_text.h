// The request document of an ordinary event, put together from the texts a
// queued event holds its attributes in: the same bytes as building the body
// as a value (buildCommonBody and TessavineSendEvent::send) and printing it,
// without parsing the attributes back into values first. The worker sends
// every event this way; that parse and print cost as much as the exchange
// itself over a kept-alive connection.
#pragma once

#include <string>

#include "tracker/queued_event.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

// {"appid":…,"body_data":{…}}, compact, members in name order. Throws what
// JsonValue::dump throws for text that is not UTF-8.
std::string eventDocumentText(const TessavineContext& context, const QueuedEvent& event);
// The same appended to `out`, where a request's body is written in place.
void appendEventDocumentText(std::string& out, const TessavineContext& context, const QueuedEvent& event);

}  // namespace VORA::Tracker
