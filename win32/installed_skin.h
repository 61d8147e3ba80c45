#pragma once
// The default skin of the Windows launchers. The zip and the installer lay
// it out where a launcher in the game folder reads it, patcher\skin_pelora
// beside the program; a launcher started in another game folder (a shortcut
// whose "Start in" is that folder) copies it from there into that folder.
#include <string>

// The default skin folder SKINFOLDER beside the running program
// (<program folder>\patcher\SKINFOLDER, UTF-8), or "" when it holds no
// style file.
std::string installedSkinBesideProgram(const std::string &skinFolder);
