#pragma once
// The repack writer: a new version 0x200 archive at TARGET holding every entry
// of MAP in map order. Archive entries are copied as stored (encoded ones
// decoded, never recompressed); loose files (source none, the key is the
// file's path below GAME, backslashes allowed) are deflated. Progress goes to
// the status text. On a failure the error is shown (not fatally), the partial
// target is deleted and nothing is written; a zlib failure instead comes back
// as the failure that ends the run. The caller puts the target in place.
#include "app/failure.h"
#include "grf/grf_merge_set.h"
#include "platform/file.h"

#include <string>

namespace platform {
class GuardedFolder;
}

struct RepackResult {
  bool written = false; // the whole archive is in the target
  MaybeFailure failure; // zlib could not compress: the run ends with this
  explicit operator bool() const { return written; }
};

RepackResult repack_archive(const platform::GuardedFolder &game, GrfMergeSet &set, const GrfEntryMap &map,
                            const std::string &target);

// The same writer into FILE, an empty file open for writing that the caller
// made and owns: nothing is closed or deleted here, whatever the result.
// TARGET names the file in messages.
RepackResult repack_archive_to(const platform::GuardedFolder &game, GrfMergeSet &set, const GrfEntryMap &map,
                               platform::File &file, const std::string &target);
