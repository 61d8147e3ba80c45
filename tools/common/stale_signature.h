#pragma once
// A tool that changes a patch list in place tells the operator when the list
// had a signature beside it (LIST.sig), which no longer fits the new bytes.
#include <string>

namespace cli {

class Tool;

// "NAME: warning: LIST.sig was made for the list before this change; sign
// it again (pelora-patchlist sign --key KEY LIST)" on standard error, when
// LIST.sig exists. PATH, when given, is where LIST is found now (an absolute
// path, for a tool that changed its working folder).
void warnIfSignatureStale(const Tool &tool, const std::string &listFile, const std::string &path = "");

} // namespace cli
