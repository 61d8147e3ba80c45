/*
 * Turns a program's arguments into options and operands with getopt_long, and holds the error
 * wording, number reading and file replacement that go with it. Both parse and parseCommand run
 * through parseFrom, which returns a status when the program should end and nothing once Args is
 * filled; parseCommand runs it twice, up to the command and then over the rest. Args keeps options
 * under their long names, whichever form was typed. The library's scan position is process-wide,
 * so two parses must not run at the same time.
 */
#include "tools/common/cli.h"

#include "app/version_record.h"
#include "platform/file.h"
#include "platform/random_seed.h"
#include "platform/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>

PELORA_FULL_VERSION_RECORD();

namespace cli {

// Both pointers are kept, not copied, so the texts must outlive the tool; string literals do.
Tool::Tool(const char *name, const char *help) : name_(name), help_(help) { platform::writeStandardStreamsAsIs(); }

namespace {

const Option kHelpOption{"help", 'h', false};
// A short name of 0 keeps the option out of the short option string, so it has a long form only.
const Option kVersionOption{"version", 0, false};

// Cuts "--name=value" to "--name", so that an error shows the option without its value.
std::string longText(const char *arg) {
  const char *eq = std::strchr(arg, '=');
  return eq ? std::string(arg, eq) : std::string(arg);
}

} // namespace

bool Args::has(const std::string &name) const {
  for (const auto &o : options)
    if (o.first == name) return true;
  return false;
}

// The loop runs to the end, so the last value wins; a flag that was given yields an empty string,
// not none.
std::optional<std::string> Args::value(const std::string &name) const {
  std::optional<std::string> found;
  for (const auto &o : options)
    if (o.first == name) found = o.second;
  return found;
}

std::vector<std::string> Args::values(const std::string &name) const {
  std::vector<std::string> found;
  for (const auto &o : options)
    if (o.first == name) found.push_back(o.second);
  return found;
}

std::string versionRecordField(const std::string &field) {
  const std::string record = peloraVersionRecord;
  const std::string key = field + "=";
  for (std::size_t at = 0; at < record.size();) {
    std::size_t end = record.find('\n', at);
    if (end == std::string::npos) end = record.size();
    if (record.compare(at, key.size(), key) == 0) return record.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

std::string cannot(const std::string &what, const std::string &path, int errnum) {
  return "cannot " + what + " " + path + ": " + std::strerror(errnum);
}

std::string Tool::versionLine() const {
  return std::string(name_) + " (" + versionRecordField("ProductName") + ") " + versionRecordField("ProductVersion");
}

int Tool::usageError(const std::string &message) const {
  std::fprintf(stderr, "%s: %s; try '%s --help'\n", name_, message.c_str(), name_);
  return kExitUsage;
}

int Tool::failure(const std::string &message) const {
  say(message);
  return kExitFailed;
}

void Tool::say(const std::string &message) const { std::fprintf(stderr, "%s: %s\n", name_, message.c_str()); }

std::optional<int> Tool::parseFrom(int argc, char **argv, const std::vector<Option> &given, bool stopAtOperand,
                                   Args &args) const {
  std::vector<Option> options = given;
  options.push_back(kHelpOption);
  options.push_back(kVersionOption);

  // Ids start at 256, above any character, so a result of getopt_long tells a long option from a
  // short letter. With one given option, --help is 257 and --version 258.
  std::vector<struct option> table;
  // The colon makes a missing value come back as ':' instead of '?'. The plus stops the scan at
  // the first operand, which leaves a command's own options unread.
  std::string shorts = stopAtOperand ? "+:" : ":";
  for (std::size_t i = 0; i < options.size(); ++i) {
    const int id = 256 + static_cast<int>(i);
    table.push_back({options[i].name, options[i].takesValue ? required_argument : no_argument, nullptr, id});
    if (options[i].shortName) {
      shorts += options[i].shortName;
      if (options[i].takesValue) shorts += ':';
    }
  }
  table.push_back({nullptr, 0, nullptr, 0});
  // Given options come first in the list, so a tool's own option with the letter h is found before
  // --help.
  auto byShort = [&](int c) -> int {
    for (std::size_t i = 0; i < options.size(); ++i)
      if (options[i].shortName == c) return static_cast<int>(i);
    return -1;
  };

  // A fresh scan: the library keeps its state between calls.
  optind = 0;
  opterr = 0;
  for (;;) {
    // While the letters of a bundle such as -ab are read, optind stays put and optind - 1 would
    // name the argument before it; the index from before the call is then used.
    const int previous = optind ? optind : 1;
    const int c = getopt_long(argc, argv, shorts.c_str(), table.data(), nullptr);
    if (c == -1) break;
    // The argument that held the option: long ones are whole arguments.
    const char *arg = argv[optind - 1 >= previous ? optind - 1 : previous];
    const bool isLong = std::strncmp(arg, "--", 2) == 0;
    if (c == '?' || c == ':') {
      // A known long option, even when abbreviated, is shown by its full name.
      const bool known = optopt >= 256 && optopt < 256 + static_cast<int>(options.size());
      // An optopt in the id range is the index of a known option plus 256; an unknown short option
      // leaves its letter there.
      const std::string shown = known    ? std::string("--") + options[optopt - 256].name
                                : isLong ? longText(arg)
                                         : std::string("-") + static_cast<char>(optopt);
      if (c == ':') return usageError("option '" + shown + "' needs a value");
      // A '?' for a known option means a value was attached to a flag, as in --json=1.
      if (known) return usageError("option '" + shown + "' takes no value");
      if (isLong) {
        const std::string bare = shown.substr(2);
        // The library answers '?' for unknown and ambiguous names alike, so the prefixes are
        // matched again here: with verbose and version, --ver fits both. Fewer than two matches is
        // reported as unknown.
        std::vector<std::string> matches;
        for (const Option &o : options)
          if (std::strncmp(o.name, bare.c_str(), bare.size()) == 0) {
            if (bare == o.name) {
              matches.assign(1, o.name);
              break;
            }
            matches.push_back(o.name);
          }
        if (matches.size() > 1) {
          std::string list;
          for (const std::string &m : matches)
            list += (list.empty() ? "--" : ", --") + m;
          return usageError("ambiguous option '" + shown + "' (" + list + ")");
        }
      }
      return usageError("unknown option '" + shown + "'");
    }
    const int index = c >= 256 ? c - 256 : byShort(c);
    if (index < 0) return usageError(std::string("unknown option '-") + static_cast<char>(c) + "'");
    const Option &o = options[index];
    // Acts as soon as it is reached: "--help --bogus" prints the help, while "--bogus --help" is a
    // usage error.
    if (std::strcmp(o.name, "help") == 0) {
      std::fputs(help_, stdout);
      return kExitOk;
    }
    if (std::strcmp(o.name, "version") == 0) {
      std::printf("%s\n", versionLine().c_str());
      return kExitOk;
    }
    args.options.emplace_back(o.name, o.takesValue && optarg ? optarg : "");
  }
  // Without the plus, getopt_long has moved the operands behind the options by now, so the tail of
  // argv is exactly the operands.
  for (int i = optind; i < argc; ++i)
    args.operands.emplace_back(argv[i]);
  return std::nullopt;
}

std::optional<int> Tool::parse(int argc, char **argv, const std::vector<Option> &options, Args &args) const {
  return parseFrom(argc, argv, options, false, args);
}

std::optional<int> Tool::parseCommand(int argc, char **argv, const std::vector<Command> &commands, std::string &command,
                                      Args &args) const {
  // Before the command only --help and --version.
  Args leading;
  if (auto end = parseFrom(argc, argv, {}, true, leading)) return end;
  if (leading.operands.empty()) return usageError("no command given");
  // The leading operands are the tail of argv, so their count gives the command's index: for
  // "pelora-grf list --json a.grf" it is 4 - 3 = 1. The second parse starts there, with the
  // command in the place of the program name.
  const int at = argc - static_cast<int>(leading.operands.size());
  command = argv[at];
  for (const Command &c : commands)
    if (command == c.name) return parseFrom(argc - at, argv + at, c.options, false, args);
  return usageError("unknown command '" + command + "'");
}

std::optional<int> Tool::expectOperands(const Args &args, const std::vector<const char *> &names, bool more) const {
  // The operand count is also the index of the first missing name: one operand for ARCHIVE and DIR
  // gives "missing DIR".
  if (args.operands.size() < names.size()) return usageError(std::string("missing ") + names[args.operands.size()]);
  if (!more && args.operands.size() > names.size())
    return usageError("extra operand '" + args.operands[names.size()] + "'");
  return std::nullopt;
}

std::optional<int> Tool::number(const std::string &option, const std::string &value, std::uint64_t max,
                                std::uint64_t &out) const {
  bool ok = !value.empty() && value.size() <= 20;
  std::uint64_t n = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') {
      ok = false;
      break;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (n > (max - digit) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + digit;
  }
  if (!ok)
    return usageError("option '--" + option + "' wants a number from 0 to " + std::to_string(max) + ", not '" + value +
                      "'");
  out = n;
  return std::nullopt;
}

bool replaceFileContents(const std::string &given, const std::string &text, int &errnum) {
  // A list kept as a link to the served file is written where the link points
  // (a rename over the link would replace the link and leave the file old).
  const std::optional<std::string> target = platform::linkTarget(given);
  if (!target) {
    errnum = errno;
    return false;
  }
  const std::string &path = *target;
  // A new file beside PATH under a name nobody else picks.
  static unsigned counter = 0;
  std::string temp;
  platform::File file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temp = path + "." + std::to_string(platform::unpredictableSeed() % 1000000000u) + "-" + std::to_string(++counter);
    file = platform::File::create(temp, true);
    // A taken name is worth another try with a new one; other errors end the loop.
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) {
    errnum = errno;
    return false;
  }
  errnum = 0;
  // Permissions are set before the text goes in, and the data is synced before the rename, so that
  // the final name does not come to stand for unwritten data. The chain stops at the first
  // failure, which keeps errno that of the failed step.
  bool ok = file.setPermissions(platform::permissionsOf(path).value_or(0644)) && file.write(text.data(), text.size()) &&
            file.sync();
  if (!ok) errnum = errno;
  // The file is closed even after a failure, but the earlier error is the one reported.
  if (!file.close() && ok) {
    errnum = errno;
    ok = false;
  }
  if (ok && !platform::renamePath(temp, path)) {
    errnum = errno;
    ok = false;
  }
  // The reason is already saved in errnum, so this cleanup cannot change it.
  if (!ok) platform::deletePath(temp);
  return ok;
}

} // namespace cli
