// The journal the previous design kept beside a running plain file,
// "TessavineSendEventBackup.journal": a first line "#<generation>" naming
// the file it continues, then one line per change to the lanes (D held, R
// ready, P purchases), "+B"/"+F" lane entry, "-" lane, "C" (all cleared),
// and "=" closing the changes of one save. Only read, once, and folded in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tracker/queued_event.h"
#include "tracker/store/backup_entry.h"
#include "tracker/store/plain_file.h"

namespace VORA::Tracker {

// The file's events with its journal replayed on them: held events first,
// then ready ones, then purchases, each lane front first. A journal of
// another generation is ignored; a save cut short never happened; a damaged
// line ends the replay, keeping what came before it (`damage` says where).
std::vector<QueuedEvent> replayLegacyJournal(PlainFileContent&& file, const std::string& journal,
                                             RestoreSummary& summary, std::string& damage);

}  // namespace VORA::Tracker
