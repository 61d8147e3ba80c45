#pragma once
// The repack writer: a new version 0x200 archive at TARGET holding every entry
// of MAP in map order. Archive entries are copied as stored (encoded ones
// decoded, never recompressed); loose files (source none, the key is the
// file's path, backslashes allowed) are deflated. Progress goes to the status
// text. On any failure the error is reported (not fatal), the partial target
// is deleted and the result is false; the caller puts the target in place.
#include "grf/grf_merge_set.h"
#include "platform/file.h"

#include <string>

bool repack_archive(GrfMergeSet &set, const GrfEntryMap &map, const std::string &target);

// The same writer into FILE, an empty file open for writing that the caller
// made and owns: nothing is closed or deleted here, whatever the result.
// TARGET names the file in messages.
bool repack_archive_to(GrfMergeSet &set, const GrfEntryMap &map, platform::File &file, const std::string &target);
