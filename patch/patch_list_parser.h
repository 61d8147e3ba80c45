#pragma once
// The patch list parser: a strict state machine over the list text that turns
// every line newer than the stored number into a PatchEntry.
//
// Numbers are 32-bit unsigned. A run of digits whose value does not fit in 32
// bits is refused as a faulty number (the "expected non-zero patch number"
// fault), rather than silently wrapping around to a small number.
#include "app/variant.h"
#include "patch/patch_entry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class GuardedFolder;
}

// Which kind tokens the variant knows: the full build knows FLD, VFS and the
// rest; the Classic build only FLD and the rest (VFS selects Grf there).
enum class KindRule { FldVfsGrf, FldGrf };
KindRule kindRuleFor(Variant variant);

// Kind of an entry from its token (case ignored) and whether its path ended in '*'.
PatchKind patchKindFor(const std::string &token, bool instruction, KindRule rule);

// Called for every accepted entry, in list order, after it has been appended
// to the work list. NUMBER is the entry's patch number, LISTPATH the path as
// written in the list (without a trailing '*'). Returning false ends the parse
// at once (a download that ended the run).
using AcceptedEntryHandler =
    std::function<bool(std::uint32_t number, const PatchEntry &entry, const std::string &listPath)>;

struct PatchListParseResult {
  bool ok = true;           // false: a parse fault, see faultMessage
  std::string faultMessage; // the fatal message a client shows
  bool stoppedByHandler = false;
  bool anyAccepted = false;
  std::uint32_t lastAccepted = 0;
};

// Parses the list text (ended by its length or by a NUL byte), appending the
// accepted entries to WORKLIST and calling ONACCEPTED for each.
PatchListParseResult parsePatchList(const char *text, size_t length, std::uint32_t storedNumber,
                                    std::vector<PatchEntry> &workList, KindRule rule,
                                    const AcceptedEntryHandler &onAccepted);

// Writes the debug copy "tmp.nc" of a received list below GAME (when
// savePatchList is on); failures are reported as non-fatal errors.
void writePatchListDebugCopy(const platform::GuardedFolder &game, const char *text, size_t length);
