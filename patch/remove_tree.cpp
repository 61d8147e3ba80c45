/*
 * Forwards to platform::deleteTree and hands back its success flag unchanged.
 */
#include "patch/remove_tree.h"

#include "platform/file_ops.h"

bool removeTree(const std::string &path) { return platform::deleteTree(path); }
