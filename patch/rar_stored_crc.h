#pragma once
// libarchive unpacks stored RAR 4 and RAR 5 items without looking at their
// CRC-32, so one flipped bit in a stored item would be written as good. This
// walks the archive's headers and checks the CRC-32 of every stored item
// that is whole (not split, not encrypted, not a folder). Compressed items
// are checked by libarchive itself.
#include "platform/file.h"

#include <atomic>
#include <string>

struct StoredRarCrc {
  enum class Result {
    Good,       // every stored item matches its CRC (or there is none)
    Mismatch,   // ITEM's data does not match its CRC
    Unreadable, // the walk could not go on; REASON says why
  };
  Result result = Result::Good;
  std::string item;   // Mismatch: the item's name as the header has it
  std::string reason; // Unreadable: why, in words
};

// Reads the archive open as FILE at offsets, so that another thread may read
// it meanwhile. An archive that
// is no RAR archive at all is Unreadable. When CANCEL becomes true the walk
// ends soon, as Unreadable ("cancelled").
StoredRarCrc checkStoredRarItems(const platform::File &file, const std::atomic<bool> *cancel = nullptr);

// The same for the file at PATH.
StoredRarCrc checkStoredRarItems(const std::string &path);
