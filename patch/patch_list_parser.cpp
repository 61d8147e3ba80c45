/*
 * Turns the text of a patch list into work entries for the patches numbered above the stored
 * number, and can leave a copy of that text in the game folder. One Parser walks the text once,
 * moving only forward: number, kind, path and optional fields are read in turn, and only then is
 * the entry weighed against the stored number, added to the work list and shown to the handler. A
 * fault ends the walk with its message in the result, but entries accepted before it stay in the
 * work list, so the result must be checked before they are used.
 */
#include "patch/patch_list_parser.h"

#include "app/report.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <strings.h>

const char *patchKindName(PatchKind kind) {
  switch (kind) {
  case PatchKind::Fld:
    return "Fld";
  case PatchKind::Grf:
    return "Grf";
  case PatchKind::Vfs:
    return "Vfs";
  case PatchKind::FldDelete:
    return "FldDelete";
  case PatchKind::GrfDelete:
    return "GrfDelete";
  case PatchKind::VfsDelete:
    return "VfsDelete";
  }
  // Reached only by a value outside the enumerators, such as a cast from another integer.
  return "?";
}

KindRule kindRuleFor(Variant variant) { return variant == Variant::Classic ? KindRule::FldGrf : KindRule::FldVfsGrf; }

// Any token that is not recognised counts as GRF, and so does VFS under a rule without it; an
// unknown kind is therefore never a fault.
PatchKind patchKindFor(const std::string &token, bool instruction, KindRule rule) {
  // ASCII-only comparison: the locale must not change what a token means.
  auto equalsIgnoringCase = [&](const char *word) {
    // WORD must be given in capitals, since only the token's letters are raised. The length test
    // at the end refuses longer tokens: "fld" matches FLD, "FL" and "FLDX" do not.
    size_t i = 0;
    for (; word[i]; ++i) {
      if (i >= token.size()) return false;
      char c = token[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    return i == token.size();
  };
  if (equalsIgnoringCase("FLD")) return instruction ? PatchKind::FldDelete : PatchKind::Fld;
  if (rule == KindRule::FldVfsGrf && equalsIgnoringCase("VFS"))
    return instruction ? PatchKind::VfsDelete : PatchKind::Vfs;
  return instruction ? PatchKind::GrfDelete : PatchKind::Grf;
}

namespace {

// The six whitespace characters and the ten digits; bytes from 0x80 up are
// neither, whatever the locale.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }

std::string formatted(const char *format, ...) PELORA_PRINTF(1, 2);
// Text beyond 1023 characters is cut off by vsnprintf. Callers that quote the list mostly limit
// the quote to 511 characters, which leaves room for the words around it.
std::string formatted(const char *format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Borrows the text without copying it, so the text must outlive the parser. The position is not
// reset, so one object serves one run.
class Parser {
public:
  Parser(const char *text, size_t length) : text_(text), end_(length) {
    // A zero byte ends the list early; whatever follows it is ignored.
    for (size_t i = 0; i < length; ++i)
      if (text[i] == '\0') {
        end_ = i;
        break;
      }
  }

  bool atEnd() const { return pos_ >= end_; }
  // Reads without a bounds check, as atComment does: test atEnd first.
  unsigned char cur() const { return static_cast<unsigned char>(text_[pos_]); }
  void skipSpace() {
    while (!atEnd() && isSpace(cur()))
      ++pos_;
  }
  void toLineEnd() {
    while (!atEnd() && !isLineEnd(cur()))
      ++pos_;
  }
  // The 1-based line of POS (at or after the last position asked for).
  unsigned lineAt(size_t pos) {
    for (; counted_ < pos; ++counted_) {
      const char c = text_[counted_];
      if (c == '\n' || (c == '\r' && (counted_ + 1 >= end_ || text_[counted_ + 1] != '\n'))) ++line_;
    }
    return line_;
  }
  bool atComment() const { return cur() == '#' || (cur() == '/' && pos_ + 1 < end_ && text_[pos_ + 1] == '/'); }

  // The optional fields after the path, up to the line end or a comment:
  // "name=value" words; size= and sha256= are checked strictly, other names
  // are passed over, and so are words without '='. An empty string when they
  // are fine, else the fault message.
  std::string fields(std::uint32_t number, PatchEntry &entry) {
    bool sawSize = false, sawSha = false;
    for (;;) {
      // Line ends are whitespace too, so they are excluded here; otherwise the next line's number
      // would be read as a field of this entry.
      while (!atEnd() && isSpace(cur()) && !isLineEnd(cur()))
        ++pos_;
      if (atEnd() || isLineEnd(cur()) || atComment()) return "";
      const size_t start = pos_;
      // A comment may start inside a word: "size=5#old" gives the word "size=5".
      while (!atEnd() && !isSpace(cur()) && !atComment())
        ++pos_;
      const std::string word(text_ + start, pos_ - start);
      const size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      std::string name = word.substr(0, eq);
      for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const std::string value = word.substr(eq + 1);
      auto fault = [&](const char *what) {
        return formatted("Patch list parse error (%s for patch number %u), around \"%s\"", what, number,
                         word.substr(0, 511).c_str());
      };
      if (name == "size") {
        if (sawSize) return fault("size given twice");
        sawSize = true;
        std::uint64_t v = 0;
        // The largest 64-bit value has 20 digits, so a longer number is refused even when it only
        // has leading zeros.
        bool good = !value.empty() && value.size() <= 20;
        for (char c : value) {
          if (!isDigit(static_cast<unsigned char>(c))) good = false;
          if (!good) break;
          const unsigned d = static_cast<unsigned>(c - '0');
          // Tested before multiplying, because the product would wrap unnoticed. With v at
          // 1844674407370955161, a final 5 gives exactly UINT64_MAX and passes; a final 6 lowers
          // the limit to 1844674407370955160 and fails.
          if (v > (UINT64_MAX - d) / 10) good = false;
          v = v * 10 + d;
        }
        if (!good) return fault("malformed size, expected a number of bytes");
        entry.size = v;
      } else if (name == "sha256") {
        if (sawSha) return fault("sha256 given twice");
        sawSha = true;
        bool good = value.size() == 64;
        // The field's name may be in any case, but its value may not: capital A to F are refused.
        for (char c : value)
          if (!isDigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) good = false;
        if (!good) return fault("malformed sha256, expected 64 lowercase hexadecimal digits");
        entry.sha256 = value;
      }
    }
  }

  // Text from FROM to the line end, at most 511 characters.
  std::string lineFrom(size_t from) const {
    size_t to = from;
    while (to < end_ && !isLineEnd(static_cast<unsigned char>(text_[to])) && to - from < 511)
      ++to;
    return std::string(text_ + from, to - from);
  }

  PatchListParseResult run(std::uint32_t stored, std::vector<PatchEntry> &workList, KindRule rule,
                           const AcceptedEntryHandler &onAccepted) {
    PatchListParseResult result;
    auto fault = [&](std::string message) {
      result.ok = false;
      result.faultMessage = std::move(message);
      return result;
    };
    for (;;) {
      // Line start.
      if (atEnd()) return result;
      // At the start of an entry a single '/' is enough for a comment; further along a line it
      // takes two.
      if (cur() == '#' || cur() == '/') {
        toLineEnd();
        continue;
      }
      if (isSpace(cur())) {
        ++pos_;
        continue;
      }

      // Number.
      const size_t lineStart = pos_;
      std::uint64_t number = 0;
      bool digits = false, overflow = false;
      while (!atEnd() && isDigit(cur())) {
        digits = true;
        number = number * 10 + (cur() - '0');
        if (number > 0xFFFFFFFFull) {
          overflow = true;
          // Resetting the value at each further digit also keeps the 64-bit sum from wrapping back
          // into range, however many digits follow.
          number = 0xFFFFFFFFull + 1; // keep it out of range until the run ends
        }
        ++pos_;
      }
      // An overflow becomes 0 and so fails the same test as a real zero: 4294967295 is accepted,
      // 4294967296 is a fault.
      const std::uint32_t value = overflow ? 0 : static_cast<std::uint32_t>(number);
      if (!digits || value == 0)
        return fault(formatted("Patch list parse error (expected non-zero patch number), around \"%s\"",
                               lineFrom(lineStart).c_str()));
      // Only accepted entries raise this bound. With 5 stored, the numbers 3, 2, 6 pass, since 3
      // and 2 are passed over, but a 4 after the 6 is a fault.
      if (value <= result.lastAccepted)
        return fault(formatted("Patch list parse error (expected ascending patch number after %u), around \"%s\"",
                               result.lastAccepted, lineFrom(lineStart).c_str()));
      skipSpace();

      // Kind.
      if (atEnd())
        return fault(formatted("Patch list parse error, premature end of line after patch number %u", value));
      const size_t tokenStart = pos_;
      while (!atEnd() && !isSpace(cur()))
        ++pos_;
      const std::string token(text_ + tokenStart, pos_ - tokenStart);
      if (atEnd() || isLineEnd(cur()))
        return fault(formatted("Patch list parse error (unexpected end of line after patch number), around \"%s\"",
                               token.substr(0, 511).c_str()));
      skipSpace();

      // Path.
      if (atEnd())
        return fault(formatted("Patch list parse error, premature end of line for patch number %u, type %s", value,
                               token.c_str()));
      const size_t pathStart = pos_;
      // A single '/' belongs to the path, while "//" or '#' ends it: "a/b//c" gives "a/b". An
      // empty path thus means that a comment stood in its place.
      while (!atEnd() && !isSpace(cur()) && cur() != '#' &&
             !(cur() == '/' && pos_ + 1 < end_ && text_[pos_ + 1] == '/'))
        ++pos_;
      std::string path(text_ + pathStart, pos_ - pathStart);
      if (path.empty())
        return fault(formatted("Patch list parse error (unexpected end of line for patch number %u after patch type, "
                               "expected patch path)",
                               value));
      PatchEntry entry;
      entry.line = lineAt(lineStart);
      // Checked before the stored number is compared, so a malformed field is a fault even on a
      // line already applied.
      const std::string fieldFault = fields(value, entry);
      if (!fieldFault.empty()) return fault(fieldFault);
      toLineEnd();
      skipSpace();

      if (value <= stored) continue; // already applied here: passed over

      // The path is not empty here, so back() is valid. "FLD data/old.spr*" becomes FldDelete with
      // path "data/old.spr"; "FLD pack/a.rar" becomes Fld with path "a.rar" and keeps "pack/a.rar"
      // as listPath.
      const bool instruction = path.back() == '*';
      entry.kind = patchKindFor(token, instruction, rule);
      if (instruction) {
        path.pop_back();
        entry.path = path;
      } else {
        const size_t slash = path.rfind('/');
        entry.path = slash == std::string::npos ? path : path.substr(slash + 1);
      }
      entry.listPath = path;
      workList.push_back(entry);
      result.anyAccepted = true;
      result.lastAccepted = value;
      // The entry is already in the work list when the handler sees it, and stays there if the
      // handler returns false. Such a stop sets no fault message, so it can be told apart from a
      // parse error.
      if (onAccepted && !onAccepted(value, workList.back(), path)) {
        result.stoppedByHandler = true;
        return result;
      }
    }
  }

private:
  const char *text_;
  size_t end_;
  size_t pos_ = 0;
  // line_ is the line number at counted_; the two advance together, so finding line numbers costs
  // one pass over the text in total.
  size_t counted_ = 0;
  unsigned line_ = 1;
};

} // namespace

PatchListParseResult parsePatchList(const char *text, size_t length, std::uint32_t storedNumber,
                                    std::vector<PatchEntry> &workList, KindRule rule,
                                    const AcceptedEntryHandler &onAccepted) {
  Parser parser(text, length);
  return parser.run(storedNumber, workList, rule, onAccepted);
}

// Failures are only reported, not returned, so the caller carries on without the copy.
void writePatchListDebugCopy(const platform::GuardedFolder &game, const char *text, size_t length) {
  // Written whole under a temporary name and renamed: never through a link.
  platform::TempFile temp = game.createTemporary();
  if (temp.valid() && !temp.write(text, length)) {
    // Read before anything else is called, since a later call could overwrite the system's last
    // error.
    const int code = platform::lastSystemError();
    reportError(0, "Failed to write to debug file: tmp.nc (GetLastError: %d)%s", platform::systemErrorNumber(code),
                failureDetail(code, "tmp.nc").c_str());
    return;
  }
  // The file takes its name here: a folder or a link in the way is a file
  // that cannot be created.
  if (!temp.valid() || !temp.commit("tmp.nc", platform::CommitMode::Replace)) {
    // Serves both a temporary file that could not be made and a rename that failed.
    const int code = platform::lastSystemError();
    reportError(0, "Failed to create debug file: tmp.nc (GetLastError: %d)%s", platform::systemErrorNumber(code),
                failureDetail(code, "tmp.nc").c_str());
  }
}
