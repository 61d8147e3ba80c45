/*
 * Warns when a patch list that was just changed has a signature beside it; the message names the
 * list as given, while the existence check uses the other path when there is one.
 */
#include "tools/common/stale_signature.h"

#include "tools/common/cli.h"

#include "platform/file_ops.h"

namespace cli {

void warnIfSignatureStale(const Tool &tool, const std::string &listFile, const std::string &path) {
  const std::string signature = listFile + ".sig";
  // A link counts as there: it is never followed.
  if (!platform::pathExists((path.empty() ? listFile : path) + ".sig")) return;
  tool.say("warning: " + signature +
           " was made for the list before this change and no longer verifies; sign it again "
           "(pelora-patchlist sign --key KEY " +
           listFile + ")");
}

} // namespace cli
