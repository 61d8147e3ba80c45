#pragma once
// A launcher started from the desktop's menu runs in the home folder, where
// there is no game. Before start-up touches the working folder, the launcher
// checks it: when it is the home folder (or the root folder) and holds no
// game, it goes to the game folder of the one menu entry it made earlier, or
// asks for the game folder once with a folder chooser, adds a menu entry
// that starts it there (Path=), and goes on in that folder. Started in any
// other folder, it starts there as before.
#include "app/variant.h"

#include <optional>
#include <string>
#include <vector>

// Whether FOLDER holds a game: patcher.file, the game program, the main
// archive or the VFS index, names matched without regard to case (the game
// comes from Windows). A "patcher" folder alone is not a game: a first start
// in the home folder makes one.
bool folderHoldsGame(const std::string &folder, Variant variant);

// Whether FOLDER is where a menu starts a program: the home folder or "/".
bool isMenuStartFolder(const std::string &folder);

// The folder where the menu entries of the user live:
// $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::string userApplicationsFolder();

// The menu entry that starts PROGRAM (an absolute path) in FOLDER, or none
// when FOLDER or PROGRAM cannot be written into an entry (not UTF-8, a
// control character in it).
std::optional<std::string> gameFolderEntryText(Variant variant, const std::string &program, const std::string &folder);

// The entry's file name: the same folder always gets the same name.
std::string gameFolderEntryName(Variant variant, const std::string &folder);

// Writes the entry for FOLDER into userApplicationsFolder() (a temporary
// file renamed into place). Returns the entry's path, or the reason it was
// not written in *WHY.
std::optional<std::string> writeGameFolderEntry(Variant variant, const std::string &program, const std::string &folder,
                                                std::string *why);

// The game folders of the entries written by writeGameFolderEntry for
// VARIANT, in name order.
std::vector<std::string> rememberedGameFolders(Variant variant);

// The start-up hook. Returns false when the launcher should end (the player
// closed the chooser or no folder could be entered), true to go on in the
// working folder, which is then the game folder.
bool enterGameFolder(Variant variant);
