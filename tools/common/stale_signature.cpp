#include "tools/common/stale_signature.h"

#include "tools/common/cli.h"

#include <sys/stat.h>

namespace cli {

void warnIfSignatureStale(const Tool &tool, const std::string &listFile, const std::string &path) {
  const std::string signature = listFile + ".sig";
  struct stat st {};
  if (::lstat(((path.empty() ? listFile : path) + ".sig").c_str(), &st) != 0) return;
  tool.say("warning: " + signature +
           " was made for the list before this change and no longer verifies; sign it again "
           "(pelora-patchlist sign --key KEY " +
           listFile + ")");
}

} // namespace cli
