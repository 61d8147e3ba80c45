#pragma once
// One command-line style for every tool: options parsed with getopt_long,
// --help and --version known everywhere, one wording for each kind of usage
// error, and the same exit statuses:
//   0  done
//   1  the work failed (the reason is on standard error)
//   2  bad usage ("NAME: MESSAGE; try 'NAME --help'")
// Tools may give 1 and 2 further meanings; their --help lists them.
//
// The library carries the full build's version record (app/version_record.h)
// in the section ".pelora_version" of every program that links it; --version
// prints it, so a program that links this library defines no record of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum ExitStatus : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// One option: its long name without the dashes, an optional one-letter form,
// and whether it takes a value (--name VALUE or --name=VALUE).
struct Option {
  const char *name;
  char shortName = 0;
  bool takesValue = false;
};

// What a command line held: the options in the order given (a value is empty
// for a flag) and the operands.
struct Args {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;

  bool has(const std::string &name) const;
  // The value given last for NAME, or none.
  std::optional<std::string> value(const std::string &name) const;
  // Every value given for NAME, in order.
  std::vector<std::string> values(const std::string &name) const;
};

// A command of a tool with commands: its name and its options.
struct Command {
  const char *name;
  std::vector<Option> options;
};

class Tool {
public:
  // NAME as the program calls itself; HELP the whole --help text.
  // Also makes the standard streams write their bytes as they are, so that
  // the tools' output is the same on every system.
  Tool(const char *name, const char *help);

  const char *name() const { return name_; }

  // Parses ARGV[1...] against OPTIONS plus --help (-h) and --version. Returns
  // the status to exit with when the program should end here: after --help or
  // --version (0, the text on standard output) or a usage error (2, printed);
  // none to go on with ARGS filled in.
  std::optional<int> parse(int argc, char **argv, const std::vector<Option> &options, Args &args) const;

  // For tools whose first operand is a command: finds it among COMMANDS and
  // parses the rest against its options. --help and --version may also come
  // before it. COMMAND is set to the command's name.
  std::optional<int> parseCommand(int argc, char **argv, const std::vector<Command> &commands, std::string &command,
                                  Args &args) const;

  // Checks the operand count: NAMES are the operands a command takes, in
  // order ("ARCHIVE"); with MORE, any number after them. "missing ARCHIVE" or
  // "extra operand 'x'" is a usage error (status 2 returned); none when fine.
  std::optional<int> expectOperands(const Args &args, const std::vector<const char *> &names, bool more = false) const;

  // Reads VALUE of OPTION as a decimal number from 0 to MAX; a usage error
  // ("option '--stored' wants a number from 0 to 9, not 'x'") otherwise.
  std::optional<int> number(const std::string &option, const std::string &value, std::uint64_t max,
                            std::uint64_t &out) const;

  // "NAME: MESSAGE; try 'NAME --help'" on standard error; returns 2.
  int usageError(const std::string &message) const;
  // "NAME: MESSAGE" on standard error; returns 1.
  int failure(const std::string &message) const;
  // "NAME: MESSAGE" on standard error, nothing returned.
  void say(const std::string &message) const;

  // "NAME (PeloraOnline) 1.0.0.0" from the version record.
  std::string versionLine() const;

private:
  std::optional<int> parseFrom(int argc, char **argv, const std::vector<Option> &options, bool stopAtOperand,
                               Args &args) const;
  const char *name_;
  const char *help_;
};

// A field of the version record this library carries ("ProductVersion").
std::string versionRecordField(const std::string &field);

// The wording shared by every tool for a file that cannot be used:
// "cannot WHAT PATH: REASON" with the system's reason for ERRNUM.
std::string cannot(const std::string &what, const std::string &path, int errnum);

// Replaces the file PATH with TEXT atomically: a temporary file beside it
// (with PATH's permissions when it exists), synced, then renamed over it.
// When PATH is a symbolic link (or a chain of them), the file it points to is
// replaced that way, beside itself, and the link stays; a link to a missing
// file makes that file. False with ERRNUM set when any step fails; PATH is
// then unchanged.
bool replaceFileContents(const std::string &path, const std::string &text, int &errnum);

// The file that writing to PATH reaches: PATH itself, or where its chain of
// symbolic links ends (which may not exist yet). None with ERRNUM set when a
// link cannot be read or the chain does not end (ELOOP).
std::optional<std::string> linkTarget(const std::string &path, int &errnum);

} // namespace cli
