#pragma once
// File operations with the semantics the launcher relies on. A relative path
// is a game path: it is read in Windows form ('\' or '/' between components)
// and handled by the guarded folder (platform/guarded_folder.h) below the
// working folder, names matched without regard to ASCII case and no link
// followed. An absolute path (an operator's file named to a tool) is taken
// exactly as it is. On failure the reason is left in lastSystemError().
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class CreateFolderResult { Created, AlreadyExists, Failed };

// Creates one folder. An existing folder (or file) of that name reports
// AlreadyExists with the error code EEXIST, as the launcher's first-run test needs.
CreateFolderResult createFolder(const std::string &path);

// Moves a file or folder. Fails (EEXIST) when the target exists: a move never
// replaces anything.
bool moveFile(const std::string &from, const std::string &to);

// Renames over an existing target in one step (for replacing a file safely).
bool replaceFile(const std::string &from, const std::string &to);

// Deletes one file (not a folder).
bool deleteFile(const std::string &path);

// Deletes a file, or a folder with everything below it. Links are removed,
// never followed.
bool deleteTree(const std::string &path);

bool pathExists(const std::string &path);
bool isFolder(const std::string &path);
std::optional<std::uint64_t> fileSize(const std::string &path);

// The names in a folder, without "." and "..", in no particular order; none
// when the folder cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string &path);

// Writes a whole file through a temporary file beside it and a rename, so that
// a crash leaves either the old or the new content, never an empty file.
bool writeFileAtomically(const std::string &path, const std::string &content);

// True for an absolute path of this system ("/x"; "C:\x" or "\\server\x" on
// Windows): such paths are taken as they are, the rest are game paths.
bool isAbsolutePath(const std::string &path);

// The folder that holds the running program's executable.
std::string programFolder();

// The working folder (the game folder).
std::string currentFolder();

// Makes PATH (taken as it is) the working folder.
bool enterFolder(const std::string &path);

} // namespace platform
