#pragma once
// Deletes a file, or a folder with everything below it, without asking and
// without a progress display. Links are removed, never followed. Returns
// whether it succeeded; callers may ignore the result.
#include <string>

bool removeTree(const std::string &path);
