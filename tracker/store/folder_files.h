// The names the store uses in its folder, and which of the files there hold
// saved events:
//
//   TessavineSendEventBackup               the plain file, read by every build
//   TessavineSendEventBackup.temp          an older build's write cut short: wins over the plain file
//   TessavineSendEventBackup.<16 hex>      a process's log, locked while it runs
//   TessavineSendEventBackup.<16 hex>.new  a rewrite of it, or of the plain file, under way
//   ....replaced[N]                        the file a rewrite replaced, moved aside while
//                                          open (Windows): read as what it was
//   TessavineSendEventBackup.journal       } the previous design's files, read once and
//   TessavineSendEventBackup.guest<N>      } folded in: the journal of a running plain
//   TessavineSendEventBackup.guest<N>.journal } file, a sharing process's file and its
//   TessavineSendEventBackup.exit-<hex>    } journal, a file saved at a process's end
//   TessavineSendEventBackup.lock          }
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VORA::Tracker {

struct FolderFile {
    enum Kind {
        Plain,
        Log,
        Guest,
        Exit,
        Staging,  // a rewrite its process did not finish: removed once nobody holds it
    };
    Kind kind;
    std::filesystem::path path;
};

namespace FolderFiles {

std::string logName(std::uint64_t id);
std::filesystem::path plainPath(const std::filesystem::path& folder);
std::filesystem::path journalOf(const std::filesystem::path& file);
std::filesystem::path tempOf(const std::filesystem::path& file);
std::filesystem::path stagingOf(const std::filesystem::path& file);
// A file a rename moved aside (".replaced[N]"), and its name before.
bool isMovedAside(const std::filesystem::path& file);
std::filesystem::path unmovedOf(const std::filesystem::path& file);

// The files of `folder` that may hold saved events, the plain file first,
// then the rest by name. Whatever the kind of thing at a name (a directory,
// a link): the caller opens it, and is told.
std::vector<FolderFile> list(const std::filesystem::path& folder);

}  // namespace FolderFiles
}  // namespace VORA::Tracker
