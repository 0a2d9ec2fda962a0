// The plain file "TessavineSendEventBackup": {"context":…,"events":[…]}, the
// form every build reads. The store leaves it at an orderly unload and takes
// it in at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_object_writer.h"
#include "tracker/queued_event.h"
#include "tracker/store/backup_entry.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

// The file's text, printed a piece at a time so that a long queue is never
// held whole twice. The events must not change while the text is printed.
class PlainFileText {
public:
    PlainFileText(const TessavineContext& context, const std::vector<EventRef>& events);
    PlainFileText(const PlainFileText&) = delete;
    PlainFileText& operator=(const PlainFileText&) = delete;

    // Replaces `piece` with the next piece, at least `size` bytes unless it is
    // the last; false once that last one has been given. Throws what
    // JsonValue::dump throws for an event name that is not UTF-8.
    bool next(std::string& piece, std::size_t size);
    std::string whole();

private:
    const std::string context_;
    const std::vector<EventRef>& events_;
    std::size_t at_ = 0;
    bool started_ = false;
    bool done_ = false;
    std::string text_;
    Core::JsonObjectWriter json_{text_};
};

// A plain file read back: its context and its events in the file's order.
struct PlainFileContent {
    TessavineContext context;
    std::vector<QueuedEvent> events;
    // Written by the previous design while it ran: "deferred" tells how many
    // of the events were held, and a journal of this generation goes on
    // from the file.
    std::size_t deferred = 0;
    std::optional<std::uint64_t> generation;
};

// Throws VORAJsonException for text that is not JSON, std::runtime_error
// for JSON that is no backup file; damaged entries are counted in `summary`.
PlainFileContent readPlainFile(const std::string& text, RestoreSummary& summary);

}  // namespace VORA::Tracker
