#pragma once
// Fetching the patch list: from the servers the server choice allows, each
// list held to its signature when the settings name list keys, and parsed
// whole before a line of it is used, so that a bad list from one server is a
// failure of that server only.
#include "app/patcher_settings.h"
#include "patch/patch_download.h"
#include "patch/patch_list_parser.h"

#include <cstdint>
#include <string>

class HttpSession;

// The largest patch list accepted (64 MiB): a list announced above it fails
// before anything is read.
constexpr std::uint32_t kPatchListLimit = 64u << 20;

// GETs the patch list (and, with list keys, its signature beside it) and
// checks it with the run's STORED number and kind RULE. On Done, TEXT holds
// exactly the received bytes of a list that parses (and verifies).
//
// A list that does not parse, whose signature is missing or does not verify,
// or (with list keys) that names a patch without sha256=, is a bad list from
// that server: logged, and the next server is tried; that server is not asked
// again. When every server gave a bad list, the fetch fails with BadList and
// the parse fault, or "The patch list's signature did not verify (...)", as
// its message (fatal). When no list came at all, the status becomes "Status:
// Failed to get patch list." with the last reason as its Info line, the box
// "Failed to get " + list path is shown, and the fetch fails quietly with
// ListNotReceived. Malformed list keys fail with BadSettings before any
// request; a list with no room in memory with NoMemory.
DownloadResult fetchPatchList(HttpSession &http, const PatcherSettings &settings, std::uint32_t stored, KindRule rule,
                              std::string &text);
