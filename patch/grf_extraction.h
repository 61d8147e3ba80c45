#pragma once
// Unpacking a GRF or GPF patch of the folder kind into the game folder.
#include <string>

// Writes every entry of the archive at PATH below the working folder, with the
// archive's folder structure. Entries that cannot be written, or whose names
// are absolute or climb out of the game folder, go to the error log; nothing
// here ends the program.
void extractGrfPatch(const std::string &path);

// NAME with every byte that the system's 8-bit text cannot hold (here: bytes
// that do not form UTF-8) replaced by '?', cut to 255 bytes.
std::string passThroughCodePage(const std::string &name);
