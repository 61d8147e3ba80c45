#pragma once
// The default skin of an installed launcher (<prefix>/share/peloraonline/
// skin_pelora, found from the program's own path), put into a game folder
// that has none, and the words that tell a player where a skin goes.
#include "platform/guarded_folder.h"

#include <string>

// The installed default skin folder named SKINFOLDER, or "" when the
// program's tree has none (a build tree, a copied program).
std::string installedSkinFolder(const std::string &skinFolder);

// The game folder's skin folder, "patcher\SKINFOLDER".
std::string workspaceSkinPath(const std::string &skinFolder);

struct SkinCopyResult {
  bool copied = false;
  std::string error; // why it was not, "" when it was
};

// Copies the regular files of SOURCE (an installed skin) into the game
// folder's skin folder, which must not exist yet: each file through a
// temporary file, into a folder in patcher\tmp that is renamed into place
// whole, so that a failure or a kill never leaves half a skin.
SkinCopyResult copySkinInto(const platform::GuardedFolder &game, const std::string &source,
                            const std::string &skinFolder);

// The first-run box: TEXT (the fixed first-run message), then where the skin
// goes below GAMEFOLDER, and where the installed one is, when there is one.
std::string firstRunBoxText(const char *text, const std::string &gameFolder, const std::string &skinFolder,
                            const std::string &installedSkin);

// The status text after the default skin was copied from SOURCE.
std::string skinCopiedStatusText(const std::string &skinFolder, const std::string &source);
