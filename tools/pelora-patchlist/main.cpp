// pelora-patchlist: checks a patch list before an operator publishes it: the
// launcher's own parse, the mistakes that parse lets through, and with the
// server's patch folder the patches themselves. Nothing is downloaded.
#include "app/patcher_settings.h"
#include "tools/common/cli.h"
#include "tools/common/stale_signature.h"
#include "tools/pelora-patchlist/list_check.h"
#include "tools/pelora-patchlist/list_signing.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The literals join into one string, so a comma between them would break it. Options, output
// format and exit statuses described here are carried out by main: a new option needs a row in
// main's parseCommand table as well as its text here.
const char *const kUsage = "Usage: pelora-patchlist check [OPTIONS] FILE\n"
                           "       pelora-patchlist keygen KEYFILE\n"
                           "       pelora-patchlist sign --key KEYFILE FILE\n"
                           "\n"
                           "Parses the patch list FILE exactly as the launcher does and prints one line\n"
                           "per entry newer than the stored number N (default 0):\n"
                           "  number <TAB> kind <TAB> entry path <TAB> path as written in the list\n"
                           "Kinds: Fld, Grf, Vfs, FldDelete, GrfDelete, VfsDelete.\n"
                           "\n"
                           "Then reports, as FILE:LINE: error|warning: TEXT on standard error (FILE:\n"
                           "for what concerns no line), what loses updates: a parse fault (the\n"
                           "launcher's own message), a UTF-8 byte order mark, local names used twice or\n"
                           "reserved by the launcher (errors); an extension the launcher matches with\n"
                           "nothing (it takes the text after the first dot), a kind other than FLD, VFS\n"
                           "and GRF, text after the path that the launcher ignores, unknown fields, a\n"
                           "request path longer than the 259 characters older launchers take\n"
                           "(warnings). The last line on standard error counts them:\n"
                           "  FILE: 6 entries, 0 errors, 0 warnings\n"
                           "\n"
                           "  --patches DIR      the server's patch folder: every patch must be there,\n"
                           "                     agree with its size= and sha256= fields, and read to\n"
                           "                     the end with the launcher's RAR and GRF readers;\n"
                           "                     stored RAR items must match their CRC, which the\n"
                           "                     RAR reader does not check\n"
                           "  --server DIR       the web server's document root (its patch folder is\n"
                           "                     DIR/downloads unless --patches says otherwise): the\n"
                           "                     list must be where the launcher asks for it, the\n"
                           "                     notice page there, and the list, the page and every\n"
                           "                     patch readable by others, with every folder from\n"
                           "                     DIR down to them searchable by others, as a web\n"
                           "                     server's worker needs\n"
                           "  --client DIR       a full client as shipped to new players: its\n"
                           "                     patcher.file must hold a number the list reaches,\n"
                           "                     and its skin folder the launcher's files\n"
                           "  --write-checksums  with --patches: add or refresh size= and sha256= on\n"
                           "                     every download line, in place (atomically, also\n"
                           "                     through a link); not for an archive that is\n"
                           "                     unreadable or damaged\n"
                           "  --json             print the entries and findings as one JSON object on\n"
                           "                     standard output instead (each byte above 0x7F as the\n"
                           "                     character of that number)\n"
                           "  --public-key K     the list must carry a signature FILE.sig that verifies\n"
                           "                     with the public key K (the key's line, or a file\n"
                           "                     holding it; given twice, either key), and give every\n"
                           "                     patch's sha256=, as a launcher with that key demands\n"
                           "  --strict           warnings fail the check too\n"
                           "  --classic          use the Classic build's kinds (FLD and GRF only; VFS is GRF)\n"
                           "  --stored N         the number already applied on the client\n"
                           "  -h, --help         this text\n"
                           "  --version          the version of the build\n"
                           "\n"
                           "keygen writes a new secret key to KEYFILE (mode 0600; an existing file is\n"
                           "never replaced) and prints its public key, one line \"ed25519:\" and 64 hex\n"
                           "digits, for the launcher's PELORA_LIST_PUBLIC_KEY. Keep KEYFILE off the web\n"
                           "server.\n"
                           "sign writes FILE.sig, the signature of FILE's exact bytes made with the\n"
                           "secret key in KEYFILE, to be published beside FILE; a list with errors, or\n"
                           "with a patch line without sha256=, is not signed. Sign again after every\n"
                           "change of FILE.\n"
                           "\n"
                           "Exit status:\n"
                           "  0  no errors (warnings allowed)\n"
                           "  1  warnings only, with --strict\n"
                           "  2  errors, bad usage, or FILE cannot be read or written\n";

// "1 entry", "2 errors".
std::string counted(std::size_t n, const char *one, const char *many) {
  // Only 1 takes the singular, so an empty count reads "0 errors".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Returns S as a JSON string, quotes included. The loop variable is unsigned because a plain char
// may be signed: a byte such as 0xC3 would then be negative and pass the c < 0x20 test with the
// wrong value.
std::string jsonString(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      // Bytes above 0x7F are shown as the code points of the same value,
      // so that any list (UTF-8 or not) gives valid JSON.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

} // namespace

// Runs keygen and sign and returns at once; the rest is check. That part settles its options
// first, then reads the list, optionally rewrites its checksums, checks the resulting text, adds
// the signature findings, prints, and turns the counts into the exit status. Usage errors
// therefore come before the list is touched.
int main(int argc, char **argv) {
  // Sets the character type category alone, so the other categories keep the C locale the program
  // starts in. libarchive converts entry names by this category's character set. If the locale is
  // not available, the call changes nothing.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const cli::Tool tool("pelora-patchlist", kUsage);
  std::string command;
  cli::Args args;
  // A value in the result is an exit status and ends the program. The rows marked true are the
  // options whose value is read below; the others are only asked for with has(). An option listed
  // under one command is not thereby accepted by another.
  if (auto end = tool.parseCommand(argc, argv,
                                   {{"check",
                                     {{"classic"},
                                      {"stored", 0, true},
                                      {"patches", 0, true},
                                      {"server", 0, true},
                                      {"client", 0, true},
                                      {"write-checksums"},
                                      {"json"},
                                      {"strict"},
                                      {"public-key", 0, true}}},
                                    {"keygen", {}},
                                    {"sign", {{"key", 0, true}, {"classic"}}}},
                                   command, args))
    return *end;
  if (command == "keygen") {
    // The operand check has to come before operands[0] is used, here and in the two other
    // commands.
    if (auto end = tool.expectOperands(args, {"KEYFILE"})) return *end;
    return listsign::keygen(tool, args.operands[0]);
  }
  if (command == "sign") {
    if (auto end = tool.expectOperands(args, {"FILE"})) return *end;
    const auto key = args.value("key");
    // The option table cannot express that an option is required, so its absence is caught here.
    if (!key) return tool.usageError("sign needs --key KEYFILE");
    return listsign::sign(tool, *key, args.operands[0], args.has("classic") ? Variant::Classic : Variant::Pelora);
  }
  // From here on the command is check, since the two others have returned.
  if (auto end = tool.expectOperands(args, {"FILE"})) return *end;
  listcheck::Options options;
  options.variant = args.has("classic") ? Variant::Classic : Variant::Pelora;
  // tool.number works on 64 bits; the bound passed to it is the largest 32-bit value, so the cast
  // below loses nothing. Without --stored the number stays 0.
  std::uint64_t stored = 0;
  if (auto value = args.value("stored"))
    if (auto end = tool.number("stored", *value, 0xFFFFFFFFull, stored)) return *end;
  options.stored = static_cast<std::uint32_t>(stored);
  // An option that was not given leaves its folder without a value, which leaves out the checks
  // that depend on it.
  options.patchFolder = args.value("patches");
  options.serverFolder = args.value("server");
  options.clientFolder = args.value("client");
  // This test stands before the default that --server supplies below, so --server alone does not
  // allow writing: the patch folder must be named outright. withChecksums relies on patchFolder
  // being set.
  if (args.has("write-checksums") && !options.patchFolder)
    return tool.usageError("option '--write-checksums' needs --patches");
  const std::string file = args.operands[0];
  // Stays empty without --public-key, and an empty list of keys is what turns the signature check
  // off further down.
  std::vector<platform::Ed25519PublicKey> publicKeys;
  // The keys are parsed before the list is opened, so a bad key ends the run as a usage error
  // before --write-checksums can change the file.
  if (args.has("public-key")) {
    std::string error;
    if (!listsign::readPublicKeys(args.values("public-key"), publicKeys, error)) return tool.usageError(error);
  }
  options.listFile = file;
  // An explicit --patches wins over the folder derived from the document root.
  if (options.serverFolder && !options.patchFolder) {
    // The patch folder the launcher asks below, in the document root.
    PatcherSettings settings{};
    // The settings depend on the variant, so options.variant must be set by now.
    fillPatcherSettings(settings, options.variant);
    std::string folder = settings.patchFolderPath;
    // Trailing slashes go, so a setting of "/downloads/" under the root /srv/www gives
    // /srv/www/downloads. A setting of "/" becomes empty and leaves the root itself.
    while (!folder.empty() && folder.back() == '/')
      folder.pop_back();
    // The two parts are joined with no separator, so the slash between them has to come from the
    // start of the setting.
    options.patchFolder = *options.serverFolder + folder;
  }

  // Binary mode keeps line ends and every other byte as they are, which both the signature and the
  // byte for byte rewrite need.
  std::ifstream in(file, std::ios::binary);
  if (!in) return tool.failure(cli::cannot("read", file, errno)), 2;
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named text.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tool.failure(cli::cannot("read", file, errno)), 2;

  unsigned updated = 0;
  if (args.has("write-checksums")) {
    // No value means the list does not parse. The text then stays as read, and checkList below
    // reports the fault with the other findings.
    if (auto changed = listcheck::withChecksums(text, options, updated)) {
      int errnum = 0;
      // With no line changed the file is not written at all. A failed write ends the run before
      // any entries are printed.
      if (updated && !cli::replaceFileContents(file, *changed, errnum))
        return tool.failure(cli::cannot("write", file, errnum)), 2;
      // The checks below must see the new text: the old one would give findings about checksums
      // that were just replaced.
      text = *changed;
    }
  }

  listcheck::Report report = listcheck::checkList(text, options);
  // A rewritten list has new bytes, so a signature made earlier no longer covers it. With nothing
  // updated there is no reason to warn.
  if (args.has("write-checksums") && updated) cli::warnIfSignatureStale(tool, file);
  if (!publicKeys.empty()) {
    const auto found = listsign::signatureFindings(file, text, publicKeys, report);
    report.findings.insert(report.findings.begin(), found.begin(), found.end());
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const listcheck::Finding &a, const listcheck::Finding &b) { return a.line < b.line; });
  }
  std::size_t errors = 0, warnings = 0;
  // The conditional yields one of the two counters itself, not a copy, so the increment reaches
  // it. Counting comes after the merge, so signature errors affect the exit status too.
  for (const listcheck::Finding &f : report.findings)
    ++(f.severity == listcheck::Severity::Error ? errors : warnings);

  std::string out;
  if (args.has("json")) {
    out = "{\"file\":" + jsonString(file) + ",\"entries\":[";
    for (std::size_t i = 0; i < report.entries.size(); ++i) {
      const auto &n = report.entries[i];
      // The comma goes before each element but the first. Wrapping it in std::string makes the +
      // signs that follow join strings, where two bare literals could not be added. The paths come
      // from the list and may hold quotes or any byte, hence jsonString.
      out += std::string(i ? "," : "") + "{\"number\":" + std::to_string(n.number) + ",\"kind\":\"" +
             patchKindName(n.entry.kind) + "\",\"path\":" + jsonString(n.entry.path) +
             ",\"listPath\":" + jsonString(n.entry.listPath) + ",\"line\":" + std::to_string(n.entry.line);
      // size and sha256 are left out when the list line does not give them, so a reader must test
      // for the keys and not expect null.
      if (n.entry.size) out += ",\"size\":" + std::to_string(*n.entry.size);
      if (!n.entry.sha256.empty()) out += ",\"sha256\":\"" + n.entry.sha256 + "\"";
      out += "}";
    }
    out += "],\"findings\":[";
    for (std::size_t i = 0; i < report.findings.size(); ++i) {
      const auto &f = report.findings[i];
      out += std::string(i ? "," : "") + "{\"line\":" + std::to_string(f.line) + ",\"severity\":\"" +
             (f.severity == listcheck::Severity::Error ? "error" : "warning") + "\",\"text\":" + jsonString(f.text) +
             "}";
    }
    out += "]";
    // Present whenever the option was given, also as 0, so a reader can tell "nothing to change"
    // from "not asked".
    if (args.has("write-checksums")) out += ",\"checksumsWritten\":" + std::to_string(updated);
    out += "}\n";
    // In this mode the findings appear only inside the object, and the summary line is not
    // printed. A run that failed earlier, for example on an unreadable list, has returned 2
    // without printing an object.
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    // Entries are printed even when there are errors, so the output alone does not show that the
    // list passed.
    for (const auto &n : report.entries)
      out += std::to_string(n.number) + '\t' + patchKindName(n.entry.kind) + '\t' + n.entry.path + '\t' +
             n.entry.listPath + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Standard output is buffered when it goes to a file or pipe, while standard error is not.
    // Without the flush the findings could land ahead of the entries when both go to the same
    // place.
    std::fflush(stdout);
    if (args.has("write-checksums")) tool.say("checksums written on " + std::to_string(updated) + " line(s)");
    for (const listcheck::Finding &f : report.findings) {
      const std::string where = f.line ? file + ":" + std::to_string(f.line) : file;
      std::fprintf(stderr, "%s: %s: %s\n", where.c_str(),
                   f.severity == listcheck::Severity::Error ? "error" : "warning", f.text.c_str());
    }
    // Printed also when all counts are 0, so the last line on standard error is a summary in each
    // run that gets this far in text mode.
    std::fprintf(stderr, "%s: %s, %s, %s\n", file.c_str(), counted(report.entries.size(), "entry", "entries").c_str(),
                 counted(errors, "error", "errors").c_str(), counted(warnings, "warning", "warnings").c_str());
  }
  // Errors are tested first, so they give 2 with or without --strict. Three warnings and no error
  // give 0, or 1 with --strict.
  if (errors) return 2;
  if (warnings && args.has("strict")) return 1;
  return 0;
}
