#pragma once
// A look at every item name of the run's RAR patches before any of them is
// unpacked: an item that would land on a file the run keeps ends the run
// there, so that no item of any patch has been written or added to the VFS
// archive when the refusal comes. The extraction checks each item again.
#include "app/failure.h"
#include "app/patcher_settings.h"
#include "patch/local_names.h"
#include "patch/patch_entry.h"
#include "patch/rar_extract.h"

#include <optional>
#include <string>
#include <vector>

// Where applyPatch unpacks the RAR patch ENTRY: the game folder, the VFS
// archive or the Classic build's workspace. None when ENTRY is no RAR patch
// that is unpacked (a delete, a GRF archive, a VFS kind in the Classic build).
std::optional<RarMode> rarModeOf(const PatchEntry &entry, Variant variant);

// Reads the item names of each RAR patch of WORKLIST in GAME (the main
// archive, its first entry, is passed over) and returns the refusal of the
// first item named like a file of OWNED, as the extraction would, as the
// failure that ends the run. An archive that cannot be read is left to the
// extraction, which reports it.
MaybeFailure refuseReservedRarItems(const platform::GuardedFolder &game, const std::vector<PatchEntry> &workList,
                                    Variant variant, const std::string &password, const RunOwnedNames &owned);
