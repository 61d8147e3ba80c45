/*
 * Checks a patch list as the launcher would read it, and can write size and SHA-256 fields into
 * it. checkList cleans a copy of the text, parses it, then goes back to the raw line of each
 * accepted entry for what the launcher ignores or reads differently. Depending on the options it
 * also looks at the patch files, the web server's folder and a client folder. Everything found
 * goes into one vector, tied to a line, or to 0 when it concerns no single line. withChecksums
 * parses the same way and copies the original text around the fields it replaces.
 */
#include "tools/pelora-patchlist/list_check.h"

#include "app/patcher_settings.h"
#include "app/skin_layout.h"
#include "grf/grf_archive.h"
#include "patch/local_names.h"
#include "patch/patch_list_parser.h"
#include "patch/rar_reader.h"
#include "patch/rar_stored_crc.h"
#include "platform/archive_file.h"
#include "platform/file.h"
#include "platform/sha256.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace listcheck {

namespace {

// Blank, tab, LF, VT, FF and CR, whatever the locale. Line ends count as space too, so a loop that
// skips spaces stays on its line only if it is bounded by the line's end.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

const char kBom[] = "\xEF\xBB\xBF";

// Offsets where each line begins (index 0 is line 1); lines end with CR, LF
// or CR LF, as the parser counts them.
std::vector<std::size_t> lineStarts(const std::string &text) {
  // Starting with 0 gives even an empty text one line. "a\r\nb" yields {0, 3}, and "a\n" yields
  // {0, 2}, the second being an empty last line.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Steps from the CR to its LF so that the pair counts as one line end.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (isLineEnd(text[i])) starts.push_back(i + 1);
  }
  return starts;
}

// Gives the position of the line end itself, or the text's size on a last line without one, so the
// range up to it never includes CR or LF.
std::size_t lineEnd(const std::string &text, std::size_t from) {
  while (from < text.size() && !isLineEnd(text[from]))
    ++from;
  return from;
}

// Where the parts of an accepted entry's line are in the text.
struct EntrySpan {
  // Byte offsets into the text, each end being one past the last character. For the text "12 GRF
  // a.grf # x" the kind is 3 to 6, the path 7 to 12, and tailEnd is 16.
  std::size_t tokenStart = 0, tokenEnd = 0, pathStart = 0, pathEnd = 0, tailEnd = 0;
};

// The index must lie within the text. A single slash is no comment, so "data/a.rar" stays whole,
// while "data//a.rar" is cut after "data".
bool atComment(const std::string &text, std::size_t i) {
  return text[i] == '#' || (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/');
}

// Walks over number, kind and path in that order. The line must be one the parser accepted:
// nothing here checks for missing parts, and skipping spaces on a line that lacks one would run on
// into the next line.
EntrySpan spanOf(const std::string &text, std::size_t lineStart) {
  std::size_t i = lineStart;
  while (i < text.size() && isSpace(static_cast<unsigned char>(text[i])))
    ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    ++i;
  while (i < text.size() && isSpace(static_cast<unsigned char>(text[i])))
    ++i;
  EntrySpan s;
  s.tokenStart = i;
  while (i < text.size() && !isSpace(static_cast<unsigned char>(text[i])))
    ++i;
  s.tokenEnd = i;
  while (i < text.size() && isSpace(static_cast<unsigned char>(text[i])))
    ++i;
  s.pathStart = i;
  // Unlike the kind, the path also ends where a comment starts, even with no space before it.
  while (i < text.size() && !isSpace(static_cast<unsigned char>(text[i])) && !atComment(text, i))
    ++i;
  s.pathEnd = i;
  s.tailEnd = lineEnd(text, i);
  return s;
}

std::string lower(std::string s) {
  // Changes A to Z only. Bytes above ASCII stay as they are, so names in any encoding survive.
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// The entries can be filled even when the result is a fault: they are the ones accepted before it,
// which faultLine and checkList both make use of.
struct Parsed {
  PatchListParseResult result;
  std::vector<NumberedEntry> entries;
};

// Collects the entries through the callback, which gets the number along with each entry; the
// vector the parser fills itself is dropped. The callback returns true to keep the parser going.
Parsed parse(const std::string &text, const Options &options) {
  Parsed p;
  std::vector<PatchEntry> work;
  p.result = parsePatchList(text.data(), text.size(), options.stored, work, kindRuleFor(options.variant),
                            [&](std::uint32_t number, const PatchEntry &entry, const std::string &) {
                              p.entries.push_back({number, entry});
                              return true;
                            });
  return p;
}

// The line of a parse fault: the first line whose text up to its end gives
// the same fault.
unsigned faultLine(const std::string &text, const Options &options, const Parsed &full,
                   const std::vector<std::size_t> &starts) {
  const unsigned first = full.entries.empty() ? 1 : full.entries.back().entry.line + 1;
  for (unsigned line = first; line <= starts.size(); ++line) {
    // Lines count from 1 and the vector from 0, so starts[line] is where the next line begins, and
    // the piece includes this line's own line end.
    const std::size_t end = line < starts.size() ? starts[line] : text.size();
    std::vector<PatchEntry> work;
    const PatchListParseResult r =
        parsePatchList(text.data(), end, options.stored, work, kindRuleFor(options.variant), nullptr);
    // The message has to be the same one, because a text cut short can fail for another reason
    // than the whole list does. If no piece matches, the last line is named.
    if (!r.ok && r.faultMessage == full.result.faultMessage) return line;
  }
  return static_cast<unsigned>(starts.size());
}

// True for an empty path, one that starts with a slash of either kind, and one with a part that is
// exactly "..". So "a/../b.rar" is refused and "a..b/c.rar" is not. The path is judged as text,
// without looking at the disk.
bool climbsOut(const std::string &listPath) {
  if (listPath.empty() || listPath[0] == '/' || listPath[0] == '\\') return true;
  std::size_t begin = 0;
  // The test is <= so that the part after a last slash is looked at even when it is empty; begin
  // then becomes size + 1 and the loop ends.
  while (begin <= listPath.size()) {
    std::size_t end = listPath.find_first_of("/\\", begin);
    if (end == std::string::npos) end = listPath.size();
    if (listPath.compare(begin, end - begin, "..") == 0 && end - begin == 2) return true;
    begin = end + 1;
  }
  return false;
}

// Joins without judging the path, so callers test it with climbsOut first.
std::string patchFilePath(const std::string &folder, const std::string &listPath) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + listPath;
}

// Size and SHA-256 of the file at PATH; none with errno set when it cannot be read.
std::optional<std::pair<std::uint64_t, std::string>> measure(const std::string &path) {
  platform::File file = platform::File::openForReading(path);
  if (!file.valid()) return std::nullopt;
  const std::optional<std::uint64_t> size = file.size();
  if (!size) return std::nullopt;
  if (!file.isRegular()) {
    // No system call has failed at this point, so errno is set by hand; the caller builds its
    // message from it.
    errno = EISDIR;
    return std::nullopt;
  }
  const std::optional<std::string> hash = platform::sha256OfFile(file);
  if (!hash) return std::nullopt;
  return std::make_pair(*size, *hash);
}

// Yields warnings only, for things the launcher accepts but may not take as meant. It needs the
// raw text because the entry holds the outcome of parsing, not the words that were ignored.
void checkEntryText(const std::string &text, const NumberedEntry &numbered, const EntrySpan &span,
                    const Options &options, std::vector<Finding> &out) {
  const PatchEntry &e = numbered.entry;
  auto warn = [&](std::string what) { out.push_back({e.line, Severity::Warning, std::move(what)}); };
  const std::string token = text.substr(span.tokenStart, span.tokenEnd - span.tokenStart);
  // Taken from the text and not from the entry, whose kind no longer shows how an unknown word was
  // written. Letter case makes no difference: "grf" passes as GRF.
  const std::string upper = [&] {
    std::string u = token;
    for (char &c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  }();
  const bool classic = options.variant == Variant::Classic;
  if (upper != "FLD" && upper != "GRF" && upper != "VFS")
    warn("kind " + quoted(token) + " is not FLD, VFS or GRF; the launcher reads it as GRF");
  else if (classic && upper == "VFS")
    warn("the Classic build knows no VFS kind and reads it as GRF");

  if (isDownloadKind(e.kind)) {
    const std::string ext = launcherExtension(e.path);
    const bool archive = ext == "rar" || ext == "grf" || ext == "gpf";
    if (!archive) {
      const std::size_t dot = e.path.find('.');
      if (dot == std::string::npos)
        warn(quoted(e.path) + " has no extension; the launcher downloads it and then skips it");
      else
        warn("the launcher takes the extension of " + quoted(e.path) + " after its first dot (" + quoted(ext) +
             "), which is not rar, grf or gpf, so the patch is downloaded and then skipped");
    } else if (e.kind == PatchKind::Vfs && ext != "rar") {
      warn("a GRF archive sent as VFS is not applied; use the GRF kind to merge it");
    }
    // Launchers held to Windows path lengths cannot ask for a longer one.
    PatcherSettings settings{};
    fillPatcherSettings(settings, options.variant);
    // Adds the path as the list gives it, not the local name, since that is what is asked for.
    // With a folder path of 7 characters, a list path of 252 makes 259 and passes; 253 gives a
    // warning.
    const std::size_t request = std::strlen(settings.patchFolderPath) + e.listPath.size();
    if (request > 259)
      warn("the request path " + std::string(settings.patchFolderPath) + "... has " + std::to_string(request) +
           " characters; this launcher asks for it, launchers held to 259 characters cannot");
  }

  // What follows the path on its line.
  if (span.pathEnd < span.tailEnd && !isSpace(static_cast<unsigned char>(text[span.pathEnd])))
    warn("the path ends at " + quoted(text.substr(span.pathEnd, text[span.pathEnd] == '#' ? 1 : 2)) +
         ", which starts a comment; the launcher reads the path " +
         quoted(text.substr(span.pathStart, span.pathEnd - span.pathStart)));
  // Goes word by word through the rest of the line up to a comment. Each turn either stops or
  // takes at least one character, so the loop ends.
  std::size_t i = span.pathEnd;
  while (i < span.tailEnd) {
    while (i < span.tailEnd && isSpace(static_cast<unsigned char>(text[i])))
      ++i;
    if (i >= span.tailEnd || atComment(text, i)) break;
    const std::size_t start = i;
    while (i < span.tailEnd && !isSpace(static_cast<unsigned char>(text[i])) && !atComment(text, i))
      ++i;
    const std::string word = text.substr(start, i - start);
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) {
      warn("the launcher ignores " + quoted(word) + " after the path; a path ends at the first space");
      continue;
    }
    // "SIZE=5" is the same field as "size=5". Only the name is judged here, and the warning quotes
    // it as the operator wrote it.
    const std::string name = lower(word.substr(0, eq));
    if (name != "size" && name != "sha256") warn("unknown field " + quoted(word.substr(0, eq)) + " is ignored");
  }
}

// The name of the first stored RAR item of FILE that does not match its CRC,
// or empty.
std::string firstBadStoredItem(const std::string &file) {
  // Any result but a mismatch gives an empty string, also when the check could not be done. That
  // is why callers run archiveReadFault first.
  const StoredRarCrc check = checkStoredRarItems(file);
  return check.result == StoredRarCrc::Result::Mismatch ? check.item : "";
}

void checkPatchFile(const NumberedEntry &numbered, const std::string &folder, std::vector<Finding> &out) {
  const PatchEntry &e = numbered.entry;
  auto error = [&](std::string what) { out.push_back({e.line, Severity::Error, std::move(what)}); };
  // Tested before the path is used, so that a list cannot make the check read files outside the
  // patch folder.
  if (climbsOut(e.listPath)) {
    error("the path " + quoted(e.listPath) + " leaves the patch folder");
    return;
  }
  const std::string file = patchFilePath(folder, e.listPath);
  const auto measured = measure(file);
  if (!measured) {
    // The errno that measure left is read straight away, before another call can change it.
    error(errno == ENOENT ? quoted(e.listPath) + " is not in the patch folder"
                          : "cannot read " + file + ": " + std::strerror(errno));
    return;
  }
  if (!e.size && e.sha256.empty())
    out.push_back({e.line, Severity::Warning,
                   "no size= or sha256= field, so a damaged download goes unnoticed (add them with "
                   "--write-checksums)"});
  // Size and hash are compared separately, so one damaged file can give two errors. A field that
  // is absent is not compared.
  if (e.size && *e.size != measured->first)
    error("size=" + std::to_string(*e.size) + " but " + quoted(e.listPath) + " has " + std::to_string(measured->first) +
          " bytes");
  if (!e.sha256.empty() && e.sha256 != measured->second)
    error("sha256= does not match " + quoted(e.listPath) + " (its SHA-256 is " + measured->second + ")");
  // Taken from the local name, because the launcher chooses its reader by that. Files with other
  // extensions are not opened here; checkEntryText has warned that they are skipped.
  const std::string ext = launcherExtension(e.path);
  if (ext == "rar" || ext == "grf" || ext == "gpf") {
    const std::string fault = archiveReadFault(file, ext);
    if (!fault.empty()) {
      error("the launcher cannot read " + quoted(e.listPath) + ": " + fault);
    } else if (ext == "rar") {
      const std::string bad = firstBadStoredItem(file);
      if (!bad.empty())
        error(quoted(e.listPath) + " is damaged: the stored item " + bad +
              " does not match its CRC, and the launcher would unpack the wrong bytes without noticing");
    }
  }
}

// Why libarchive stopped, in the operator's words.
std::string rarReason(const RarReader &reader, const std::string &item) {
  // Sorts the library's message by the words in it and keeps the message itself in brackets, so a
  // text that matches nothing is still shown. An empty item means that the fault belongs to no
  // known item.
  const std::string text = reader.errorText();
  const std::string why = text.empty() ? "unknown fault" : text;
  const std::string l = lower(why);
  std::string reason;
  // The first match wins, so the order counts: a message with both "solid" and "crc" in it is
  // reported as a solid archive and not as damage.
  if (l.find("solid") != std::string::npos)
    reason = "a solid RAR 4 archive, which Debian's libarchive cannot unpack (make it non-solid, or send a GRF patch)";
  else if (l.find("encrypt") != std::string::npos || l.find("passphrase") != std::string::npos ||
           l.find("password") != std::string::npos)
    reason = "encrypted, which libarchive cannot decrypt";
  else if (l.find("ppmd") != std::string::npos)
    reason = "PPMd-compressed data that libarchive cannot unpack";
  else if (l.find("crc") != std::string::npos || l.find("checksum") != std::string::npos)
    reason = "CRC error, the archive is damaged";
  else
    reason = "damaged";
  return reason + " (" + (item.empty() ? "" : item + ": ") + why + ")";
}

// The mask drops the file type bits: 0100644 becomes "0644". What is left has at most four octal
// digits, which fit the buffer with their NUL.
std::string octalMode(unsigned mode) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

// What a web server's worker, another user than the operator (www-data for
// Debian's nginx), can reach: each served file must be readable by others and
// every folder from the document root down to it searchable by others, or
// the server answers 403 and every launcher fails to get it. Folders above
// the root are not looked at: the check may run on a copy that is published
// elsewhere. Each folder is reported once.
class ServedCheck {
public:
  // Resolves links in the root so that it can be compared with the resolved paths in file(). If
  // that fails, root_ stays empty: folders are then not checked, but files still are.
  ServedCheck(const std::string &root, std::vector<Finding> &out) : out_(out) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(std::filesystem::u8path(root), ec);
    if (!ec) root_ = real.u8string();
  }

  // PATH (shown as SHOWN) is served; findings go on LINE.
  void file(const std::string &path, const std::string &shown, unsigned line) {
    // Permission bits only where the system has them (not on Windows).
    std::error_code ec;
    // A link is judged by the file it leads to. A path that cannot be resolved is passed over
    // here, as a missing patch file is reported by checkPatchFile.
    const std::filesystem::path real = std::filesystem::canonical(std::filesystem::u8path(path), ec);
    if (ec) return;
    const std::string at = real.u8string();
    const std::optional<unsigned> mode = platform::permissionsOf(at);
    if (!mode) return;
    if (!root_.empty() && at.compare(0, root_.size() + 1, root_ + "/") == 0)
      for (std::size_t slash = root_.size(); slash != std::string::npos; slash = at.find('/', slash + 1))
        folder(at.substr(0, slash), line);
    if (!(*mode & 0004))
      out_.push_back({line, Severity::Warning,
                      shown + " is not readable by others (mode " + octalMode(*mode) +
                          "): a web server whose worker is another user answers 403, and launchers fail to get "
                          "it (chmod o+r)"});
  }

private:
  void folder(const std::string &path, unsigned line) {
    // Marked as seen before it is checked, so the finding goes on the first line whose file needs
    // this folder, and later files do not repeat it.
    if (!seen_.insert(path).second) return;
    const std::optional<unsigned> mode = platform::permissionsOf(path);
    // For a folder the lowest bit means search, not run. Where there are no permission bits to
    // read, nothing is reported.
    if (!mode || (*mode & 0001)) return;
    out_.push_back({line, Severity::Warning,
                    "the folder " + path + " is not searchable by others (mode " + octalMode(*mode) +
                        "): a web server whose worker is another user cannot reach what is below it (chmod o+x)"});
  }

  // Borrowed from the caller, so the vector has to outlive this object.
  std::vector<Finding> &out_;
  std::string root_;
  std::set<std::string> seen_;
};

// Leaves exactly one slash at the seam: "/srv/www/" and "/patch/list" give "/srv/www/patch/list".
// The folder "/" works too, as it shrinks to nothing and the slash is put back.
std::string joinPath(const std::string &folder, const std::string &relative) {
  std::string path = folder;
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  std::size_t from = 0;
  while (from < relative.size() && relative[from] == '/')
    ++from;
  return path + "/" + relative.substr(from);
}

// Compares the files and not their names, so a link to the list counts as the list. An error, such
// as a missing file, gives false.
bool sameFile(const std::string &a, const std::string &b) {
  std::error_code ec;
  return std::filesystem::equivalent(std::filesystem::u8path(a), std::filesystem::u8path(b), ec) && !ec;
}

bool readableFile(const std::string &path) {
  const platform::File file = platform::File::openForReading(path);
  return file.valid() && file.isRegular();
}

// The web server's document root: the list where the launcher asks for it,
// the notice page, and what the worker can read.
void checkServerFolder(const std::string &server, const Options &options, const PatcherSettings &settings,
                       const std::vector<NumberedEntry> &entries, std::vector<Finding> &out) {
  // One object serves the list, the notice page and all the patches, since it remembers which
  // folders were reported.
  ServedCheck served(server, out);
  const std::string listAt = joinPath(server, settings.patchListPath);
  if (!readableFile(listAt))
    out.push_back(
        {0, Severity::Error,
         "the launcher asks for " + std::string(settings.patchListPath) + ", but " + listAt + " is not there"});
  else if (options.listFile && !sameFile(listAt, *options.listFile))
    out.push_back(
        {0, Severity::Warning,
         "the launcher asks for " + std::string(settings.patchListPath) + ", which is " + listAt + ", not this list"});
  if (options.listFile) served.file(*options.listFile, *options.listFile, 0);
  // The notice address is the server's host and a path.
  std::string notice = settings.noticeUrl;
  // The scheme has to go first, or its slashes would be taken for the start of the path. Then
  // everything before the first slash, the host, is dropped; with no slash left the path is "/".
  if (const std::size_t scheme = notice.find("://"); scheme != std::string::npos) notice.erase(0, scheme + 3);
  notice = notice.find('/') == std::string::npos ? "/" : notice.substr(notice.find('/'));
  const std::string noticeAt = joinPath(server, notice);
  if (!readableFile(noticeAt))
    out.push_back({0, Severity::Warning,
                   "no notice page at " + noticeAt + ": the launcher shows " + notice +
                       " in its window, and players see an error page there"});
  else
    served.file(noticeAt, noticeAt, 0);
  if (!options.patchFolder) return;
  for (const NumberedEntry &numbered : entries) {
    const PatchEntry &e = numbered.entry;
    if (isDownloadKind(e.kind) && !climbsOut(e.listPath))
      served.file(patchFilePath(*options.patchFolder, e.listPath), quoted(e.listPath), e.line);
  }
}

// A full client as shipped: its patcher.file decides what a new player
// downloads, and the skin must be in it (patches cannot write below patcher).
void checkClientFolder(const std::string &client, const std::string &text, const Options &options,
                       const PatcherSettings &settings, std::vector<Finding> &out) {
  // A new player's view needs the whole list, whatever number the caller's options hold, so the
  // list is parsed again from 0. The last entry's number then stands for the newest release.
  Options all = options;
  all.stored = 0;
  const Parsed parsed = parse(text, all);
  const std::uint32_t last = parsed.entries.empty() ? 0 : parsed.entries.back().number;
  const std::string record = joinPath(client, "patcher.file");
  std::string held;
  if (FILE *f = std::fopen(record.c_str(), "rb")) {
    char buffer[64];
    held.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
    std::fclose(f);
    // Read as "%d" reads it: blanks around the digits do not matter.
    while (!held.empty() && isSpace(static_cast<unsigned char>(held.back())))
      held.pop_back();
    while (!held.empty() && isSpace(static_cast<unsigned char>(held.front())))
      held.erase(0, 1);
    // At most ten digits keep strtoull within range, and the limit is that of 32 bits: 4294967295
    // is a number here, 4294967296 is not. A sign or an empty file is refused as well.
    const bool number = !held.empty() && held.size() <= 10 &&
                        held.find_first_not_of("0123456789") == std::string::npos &&
                        std::strtoull(held.c_str(), nullptr, 10) <= 0xFFFFFFFFull;
    // The list's last number itself is fine. With a list that ends at 120, a record of 118 or 120
    // passes and 121 is an error.
    if (!number)
      out.push_back({0, Severity::Error,
                     record + " holds no number (just the digits of the last patch the client holds, such as " +
                         std::to_string(last) + ")"});
    else if (std::strtoull(held.c_str(), nullptr, 10) > last)
      out.push_back({0, Severity::Error,
                     record + " holds " + held + ", above the list's last number " + std::to_string(last) +
                         ": a new player gets no patch until a line above " + held + " is published"});
  } else {
    out.push_back({0, Severity::Warning,
                   record +
                       " is missing: a new player starts at 0 and downloads every patch of the list; write "
                       "the number of the last patch the client holds (" +
                       std::to_string(last) + " when it is the newest release)"});
  }
  // The skin the launcher reads at its start.
  const std::string skin = joinPath(client, std::string("patcher/") + settings.skinFolder);
  struct stat st {};
  // Without the folder each file below would be missing too, so this one finding stands for them
  // all and the check ends.
  if (::stat(skin.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.push_back({0, Severity::Error,
                   "the client has no skin folder " + skin +
                       ": the launcher stops at its start (copy the skin there; patches cannot write below "
                       "patcher)"});
    return;
  }
  std::vector<std::string> files{"tessarin.style", "bg.bmp"};
  for (const std::string &bitmap : buttonBitmapFiles())
    files.push_back(bitmap);
  // Only the style file's absence is a warning, because the launcher still starts without it; a
  // missing bitmap is an error, because it does not.
  for (const std::string &file : files)
    if (!readableFile(joinPath(skin, file)))
      out.push_back({0, file == "tessarin.style" ? Severity::Warning : Severity::Error,
                     "the client has no skin file " + joinPath(skin, file) +
                         (file == "tessarin.style" ? ": every control of the window has no size"
                                                   : ": the launcher stops at its start") +
                         " (pelora-skin check looks at the skin in full)"});
}

} // namespace

// Counts from the first dot of the whole name, not the last: "patch.rar" gives "rar", but
// "map.v2.rar" gives "v2.rar", which no caller takes for an archive.
std::string launcherExtension(const std::string &localName) {
  const std::size_t dot = localName.find('.');
  return dot == std::string::npos ? "" : lower(localName.substr(dot + 1));
}

// Reads the archive from end to end, throws the bytes away and returns the first fault, or an
// empty string. Anything but "rar" goes to the GRF reader, so callers must sort out other
// extensions beforehand.
std::string archiveReadFault(const std::string &path, const std::string &extension) {
  if (extension == "rar") {
    const platform::File file = platform::File::openForReading(path);
    if (!file.valid()) return std::string("cannot open: ") + std::strerror(errno);
    std::string fault;
    {
      // The launcher's reader: the same formats, passphrase and names.
      RarReader reader(file, "", 64 * 1024);
      // Kept apart from the other open failures because it says nothing about the archive.
      if (reader.opened() == RarReader::Opened::NoMemory) {
        fault = "out of memory";
      } else if (reader.opened() != RarReader::Opened::Ok) {
        const std::string why = reader.errorText();
        fault = "not a RAR archive libarchive can open (" + (why.empty() ? std::string("unknown fault") : why) + ")";
      } else {
        for (;;) {
          RarEntry entry;
          const RarReader::Next next = reader.next(entry);
          if (next == RarReader::Next::End) break;
          // The fault came while looking for the next item, so there is no name to give.
          if (next == RarReader::Next::Damaged) {
            fault = rarReason(reader, "");
            break;
          }
          if (entry.type == RarEntryType::Folder) continue;
          if (entry.encrypted) {
            fault = "the item " + entry.name + " is encrypted, which libarchive cannot decrypt";
            break;
          }
          const void *data = nullptr;
          std::size_t size = 0;
          std::int64_t offset = 0;
          RarReader::Block block;
          // The body is empty on purpose: asking for each block makes the library unpack the data,
          // which is how damage inside an item shows up.
          while ((block = reader.readBlock(data, size, offset)) == RarReader::Block::Data) {
          }
          if (block == RarReader::Block::Damaged) {
            fault = rarReason(reader, entry.name);
            break;
          }
        }
      }
    }
    return fault;
  }
  GrfError error;
  GrfArchive *grf = grf_archive_open(path.c_str(), "rb", &error);
  if (!grf) return std::string("not a GRF archive the reader can open (") + grf_error_text(error) + ")";
  std::string fault;
  // Ends at the first fault through the loop condition and not by returning, so that the archive
  // is closed below in either case.
  for (std::uint32_t i = 0; i < grf->entry_count && fault.empty(); ++i) {
    if (grf_entry_is_directory(grf->entries[i])) continue;
    // The callback takes each piece and drops it; returning true lets the extraction go on to the
    // end.
    if (!grf_index_extract_to(
            grf, i, [](const std::uint8_t *, std::size_t) { return true; }, &error))
      fault = std::string("damaged entry ") + grf->entries[i].name + " (" + grf_error_text(error) + ")";
  }
  // Closed only now because the message above reads the entry's name from the archive; fault holds
  // its own copy of it.
  grf_archive_close(grf);
  return fault;
}

Report checkList(const std::string &original, const Options &options) {
  Report report;
  std::string text = original;
  // A NUL ends the list for the launcher.
  const std::size_t nul = text.find('\0');
  // The number of lines begun before the NUL is the number of the line it stands on: for "a", a
  // line end and "b" before it, that is 2.
  if (nul != std::string::npos) {
    report.findings.push_back({static_cast<unsigned>(lineStarts(text.substr(0, nul)).size()), Severity::Warning,
                               "a NUL byte ends the list here; the launcher reads nothing after it"});
    text.resize(nul);
  }
  if (text.compare(0, 3, kBom) == 0) {
    report.findings.push_back({1, Severity::Error,
                               "the list starts with a UTF-8 byte order mark (the bytes EF BB BF), which the "
                               "launcher reads as text and fails on; save the list without it"});
    // The rest is checked as the operator meant it.
    text.replace(0, 3, "   ");
  }
  // Computed from the cleaned text, the same one that is parsed and given to spanOf, so line
  // numbers and offsets agree among them.
  const std::vector<std::size_t> starts = lineStarts(text);
  const Parsed parsed = parse(text, options);
  report.entries = parsed.entries;
  report.parsed = parsed.result.ok;
  // A fault does not end the check: the entries accepted before it are still looked at below, so
  // the operator sees more than one problem at a time.
  if (!parsed.result.ok)
    report.findings.push_back({faultLine(text, options, parsed, starts), Severity::Error, parsed.result.faultMessage});

  PatcherSettings settings{};
  fillPatcherSettings(settings, options.variant);
  const RunOwnedNames owned = ownedNamesForDownloads(settings, options.variant == Variant::Pelora);
  // Lives through the whole loop, as a name is compared with those of all earlier downloads.
  LocalNameRegister names;
  for (const NumberedEntry &numbered : parsed.entries) {
    const PatchEntry &e = numbered.entry;
    // The entry's line counts from 1, the vector from 0.
    checkEntryText(text, numbered, spanOf(text, starts[e.line - 1]), options, report.findings);
    if (!isDownloadKind(e.kind)) continue;
    const std::string reserved = reservedNameReason(e.path, owned);
    if (!reserved.empty())
      report.findings.push_back(
          {e.line, Severity::Error,
           "the local name " + quoted(e.path) + " is " + reserved + ", which the launcher refuses to download over"});
    // The local names are compared, not the list paths, so two different paths can clash. The
    // register hands back the earlier entry, whose line and path go into the message.
    if (auto first = names.add({e.path, e.listPath, e.line}))
      report.findings.push_back({e.line, Severity::Error,
                                 "the local name " + quoted(e.path) + " is already used on line " +
                                     std::to_string(first->line) + " (" + first->listPath +
                                     "); the launcher refuses the second"});
    if (options.patchFolder) checkPatchFile(numbered, *options.patchFolder, report.findings);
  }
  if (options.serverFolder)
    checkServerFolder(*options.serverFolder, options, settings, parsed.entries, report.findings);
  // Left out for a list with a fault, because the last number accepted before it could be too low
  // and a good patcher.file would look wrong.
  if (options.clientFolder && parsed.result.ok)
    checkClientFolder(*options.clientFolder, text, options, settings, report.findings);
  // Findings without a line have 0 and come first. The sort is stable, so those on one line stay
  // in the order in which they were found.
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const Finding &a, const Finding &b) { return a.line < b.line; });
  return report;
}

// Needs options.patchFolder to be set. Gives nothing when the list does not parse; otherwise the
// whole text, with updated telling how many lines were changed.
std::optional<std::string> withChecksums(const std::string &text, const Options &options, unsigned &updated) {
  updated = 0;
  // The view is for reading, the original text for copying. Putting blanks in place of the mark
  // and cutting at a NUL leave all other offsets as they are, so a position found in the view is
  // valid in the text.
  std::string view = text;
  const bool bom = view.compare(0, 3, kBom) == 0;
  if (bom) view.replace(0, 3, "   ");
  const std::size_t nul = view.find('\0');
  if (nul != std::string::npos) view.resize(nul);
  const Parsed parsed = parse(view, options);
  if (!parsed.result.ok) return std::nullopt;
  const std::vector<std::size_t> starts = lineStarts(view);
  std::string out;
  std::size_t copied = 0;
  for (const NumberedEntry &numbered : parsed.entries) {
    const PatchEntry &e = numbered.entry;
    if (!isDownloadKind(e.kind) || climbsOut(e.listPath)) continue;
    const std::string file = patchFilePath(*options.patchFolder, e.listPath);
    const auto measured = measure(file);
    // A file that cannot be read leaves its line untouched; reporting it is up to checkList.
    if (!measured) continue;
    // Both fields have to match already, a missing one counting as different. A second run over
    // its own result therefore changes nothing and reports 0.
    if (e.size == measured->first && e.sha256 == measured->second) continue;
    // Fields for an archive the launcher cannot read, or a damaged one, would
    // vouch for it: the check reports it and the line keeps what it has.
    const std::string ext = launcherExtension(e.path);
    if ((ext == "rar" || ext == "grf" || ext == "gpf") &&
        (!archiveReadFault(file, ext).empty() || (ext == "rar" && !firstBadStoredItem(file).empty())))
      continue;
    const EntrySpan span = spanOf(view, starts[e.line - 1]);
    // The tail keeps every word but the old fields, and its comment.
    std::string tail;
    std::size_t i = span.pathEnd;
    // Each turn takes a word with the spaces before it, so a dropped field leaves no gap. A tail
    // of " size=1 foo # x" becomes " foo # x".
    while (i < span.tailEnd) {
      std::size_t start = i;
      while (i < span.tailEnd && isSpace(static_cast<unsigned char>(view[i])))
        ++i;
      // A comment, or spaces at the end of the line, is copied in one piece with what stands
      // before it, so a "size=" inside a comment is not touched.
      if (i >= span.tailEnd || atComment(view, i)) {
        tail.append(text, start, span.tailEnd - start);
        break;
      }
      const std::size_t word = i;
      while (i < span.tailEnd && !isSpace(static_cast<unsigned char>(view[i])) && !atComment(view, i))
        ++i;
      const std::string w = lower(view.substr(word, i - word));
      if (w.compare(0, 5, "size=") == 0 || w.compare(0, 7, "sha256=") == 0) continue;
      tail.append(text, start, i - start);
    }
    // Copies everything since the last changed line, including comments and skipped entries, byte
    // for byte. This relies on the entries coming in the order of their lines.
    out.append(text, copied, span.pathEnd - copied);
    out += " size=" + std::to_string(measured->first) + " sha256=" + measured->second;
    // Needed when a comment stood right behind the path: "a.grf#x" would otherwise get its "#x"
    // glued to the hash.
    if (!tail.empty() && !isSpace(static_cast<unsigned char>(tail[0]))) out += ' ';
    out += tail;
    // tailEnd lies before the line end, so the next copy begins with the original CR or LF and the
    // file keeps its style of line ends.
    copied = span.tailEnd;
    ++updated;
  }
  // Takes the rest from the original text, including a NUL and all that follows it.
  out.append(text, copied, std::string::npos);
  return out;
}

} // namespace listcheck
