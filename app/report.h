#pragma once
// The three operations that carry every report to the player and the operator:
// the status text, the error log "patcher\error.log", and error boxes that may
// end the process. Each formats into a 1024-byte buffer (at most 1023
// characters; longer text is cut). Callable from any thread.

#include <string>

#if defined(__GNUC__)
#define PELORA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PELORA_PRINTF(fmt, args)
#endif

// Makes the formatted text the status text; returns once it is shown.
void setStatusText(const char *format, ...) PELORA_PRINTF(1, 2);

struct ProgressEvent;

// Sends EVENT to the front end with the formatted text as its status text
// (formatted and cut as setStatusText does); returns once it is shown.
void reportProgress(ProgressEvent event, const char *format, ...) PELORA_PRINTF(2, 3);

// Appends the formatted text to the error log in text mode (every line end
// stored as CR LF). The caller supplies the line end. Without the log's folder
// nothing is written and nothing is reported.
void logError(const char *format, ...) PELORA_PRINTF(1, 2);

// Shows an error box (caption "Error", no owner), logs the same text with a
// line end, and with FATAL non-zero ends the process with the system error
// code the calling thread had when it called.
void reportError(int fatal, const char *format, ...) PELORA_PRINTF(2, 3);

// What a player can act on after a failed system call on PATH (relative to
// the game folder): a new line, the system's text for CODE and the full path,
// as in "\nPermission denied: /home/p/game/p1.rar". Appended to a message
// whose own text stays as it is. Leaves the system error code as it was.
std::string failureDetail(int code, const std::string &path);

// The error log's path relative to the game folder.
extern const char *const kErrorLogPath;
