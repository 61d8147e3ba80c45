#include "patch/patch_list_parser.h"

#include "app/report.h"
#include "platform/system_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <strings.h>

const char* patchKindName(PatchKind kind) {
  switch (kind) {
  case PatchKind::Fld: return "Fld";
  case PatchKind::Grf: return "Grf";
  case PatchKind::Vfs: return "Vfs";
  case PatchKind::FldDelete: return "FldDelete";
  case PatchKind::GrfDelete: return "GrfDelete";
  case PatchKind::VfsDelete: return "VfsDelete";
  }
  return "?";
}

KindRule kindRuleFor(Variant variant) {
  return variant == Variant::Classic ? KindRule::FldGrf : KindRule::FldVfsGrf;
}

PatchKind patchKindFor(const std::string& token, bool instruction, KindRule rule) {
  // ASCII-only comparison: the locale must not change what a token means.
  auto equalsIgnoringCase = [&](const char* word) {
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

std::string formatted(const char* format, ...) PELORA_PRINTF(1, 2);
std::string formatted(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

class Parser {
public:
  Parser(const char* text, size_t length) : text_(text), end_(length) {
    for (size_t i = 0; i < length; ++i)
      if (text[i] == '\0') {
        end_ = i;
        break;
      }
  }

  bool atEnd() const { return pos_ >= end_; }
  unsigned char cur() const { return static_cast<unsigned char>(text_[pos_]); }
  void skipSpace() {
    while (!atEnd() && isSpace(cur())) ++pos_;
  }
  void toLineEnd() {
    while (!atEnd() && !isLineEnd(cur())) ++pos_;
  }
  // Text from FROM to the line end, at most 511 characters.
  std::string lineFrom(size_t from) const {
    size_t to = from;
    while (to < end_ && !isLineEnd(static_cast<unsigned char>(text_[to])) && to - from < 511) ++to;
    return std::string(text_ + from, to - from);
  }

  PatchListParseResult run(std::uint32_t stored, std::vector<PatchEntry>& workList, KindRule rule,
                           const AcceptedEntryHandler& onAccepted) {
    PatchListParseResult result;
    auto fault = [&](std::string message) {
      result.ok = false;
      result.faultMessage = std::move(message);
      return result;
    };
    for (;;) {
      // Line start.
      if (atEnd()) return result;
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
          number = 0xFFFFFFFFull + 1;  // keep it out of range until the run ends
        }
        ++pos_;
      }
      const std::uint32_t value = overflow ? 0 : static_cast<std::uint32_t>(number);
      if (!digits || value == 0)
        return fault(formatted("Patch list parse error (expected non-zero patch number), around \"%s\"",
                               lineFrom(lineStart).c_str()));
      if (value <= result.lastAccepted)
        return fault(formatted("Patch list parse error (expected ascending patch number after %u), around \"%s\"",
                               result.lastAccepted, lineFrom(lineStart).c_str()));
      skipSpace();

      // Kind.
      if (atEnd()) return fault(formatted("Patch list parse error, premature end of line after patch number %u", value));
      const size_t tokenStart = pos_;
      while (!atEnd() && !isSpace(cur())) ++pos_;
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
      while (!atEnd() && !isSpace(cur()) && cur() != '#' &&
             !(cur() == '/' && pos_ + 1 < end_ && text_[pos_ + 1] == '/'))
        ++pos_;
      std::string path(text_ + pathStart, pos_ - pathStart);
      if (path.empty())
        return fault(formatted("Patch list parse error (unexpected end of line for patch number %u after patch type, "
                               "expected patch path)",
                               value));
      toLineEnd();
      skipSpace();

      if (value <= stored) continue;  // already applied here: passed over

      const bool instruction = path.back() == '*';
      PatchEntry entry;
      entry.kind = patchKindFor(token, instruction, rule);
      if (instruction) {
        path.pop_back();
        entry.path = path;
      } else {
        const size_t slash = path.rfind('/');
        entry.path = slash == std::string::npos ? path : path.substr(slash + 1);
      }
      workList.push_back(entry);
      result.anyAccepted = true;
      result.lastAccepted = value;
      if (onAccepted && !onAccepted(value, workList.back(), path)) {
        result.stoppedByHandler = true;
        return result;
      }
    }
  }

private:
  const char* text_;
  size_t end_;
  size_t pos_ = 0;
};

} // namespace

PatchListParseResult parsePatchList(const char* text, size_t length, std::uint32_t storedNumber,
                                    std::vector<PatchEntry>& workList, KindRule rule,
                                    const AcceptedEntryHandler& onAccepted) {
  Parser parser(text, length);
  return parser.run(storedNumber, workList, rule, onAccepted);
}

void writePatchListDebugCopy(const char* text, size_t length) {
  FILE* f = std::fopen("tmp.nc", "wb");
  if (!f) {
    reportError(0, "Failed to create debug file: tmp.nc (GetLastError: %d)", platform::lastSystemError());
    return;
  }
  if (length > 0 && std::fwrite(text, 1, length, f) != length) {
    const int code = platform::lastSystemError();
    std::fclose(f);
    reportError(0, "Failed to write to debug file: tmp.nc (GetLastError: %d)", code);
    return;
  }
  if (std::fclose(f) != 0)
    reportError(0, "Failed to write to debug file: tmp.nc (GetLastError: %d)", platform::lastSystemError());
}
