/*
 * Builds the fallback path of the guide character's file, cut to its field's 255 characters.
 */
#include "app/guide_character_path.h"

std::string systemDataFolder() { return "/usr/share"; }

void deriveGuideCharacterPath(DerivedPaths &paths, const std::string &folder) {
  copyField(paths.guideCharacterPath, folder.substr(0, 255) + "\\msagent\\chars\\merlin.acs");
}
