#pragma once
// Where the guide character's file is looked for when the agent has no default
// character: the system's own folder followed by "\msagent\chars\merlin.acs".
#include "app/patcher_settings.h"

#include <string>

// The folder that plays the part of the system's own folder here: the system
// data folder "/usr/share".
std::string systemDataFolder();

// Sets PATHS.guideCharacterPath to FOLDER (at most 255 characters of it) and
// "\msagent\chars\merlin.acs", cut to the field's width.
void deriveGuideCharacterPath(DerivedPaths &paths, const std::string &folder = systemDataFolder());
