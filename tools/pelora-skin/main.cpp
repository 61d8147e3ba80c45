// pelora-skin check: looks at a skin folder the way the launcher will read
// it, so that an operator finds a missing bitmap or a misplaced control
// before the players do.
#include "app/patcher_settings.h"
#include "app/skin_layout.h"
#include "app/style_file.h"
#include "tools/common/cli.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kUsage = "Usage: pelora-skin check [--name NAME] [--strict] FOLDER\n"
                           "\n"
                           "Checks the skin in FOLDER as the launcher reads it from patcher\\NAME\n"
                           "(NAME: the built-in skin folder, skin_pelora): the style file\n"
                           "tessarin.style, the background bg.bmp and the ten button bitmaps.\n"
                           "Findings, as FILE: error|warning: TEXT on standard error:\n"
                           "  errors    a missing or unreadable bitmap or style file, a rectangle\n"
                           "            outside the 500 x 500 window or of negative size, a bitmap\n"
                           "            path too long for its slot (99 characters)\n"
                           "  warnings  a control without a size (not seen), a file that is not a\n"
                           "            Windows bitmap, a background that is not 500 x 500\n"
                           "\n"
                           "  --name NAME  the skin folder's name below patcher\n"
                           "  --strict     warnings fail the check too\n"
                           "  -h, --help   this text\n"
                           "  --version    the version of the build\n"
                           "\n"
                           "Exit status:\n"
                           "  0  no errors (warnings allowed)\n"
                           "  1  warnings only, with --strict\n"
                           "  2  errors or bad usage\n";

// Both flags stay set once raised, so the check goes on after a finding and reports the next ones
// too; main turns them into the exit status at the very end.
struct Findings {
  bool errors = false, warnings = false;
  void error(const std::string &file, const std::string &text) {
    errors = true;
    std::fprintf(stderr, "%s: error: %s\n", file.c_str(), text.c_str());
  }
  void warning(const std::string &file, const std::string &text) {
    warnings = true;
    std::fprintf(stderr, "%s: warning: %s\n", file.c_str(), text.c_str());
  }
};

// A file shorter than two bytes fails the read and counts as no bitmap.
bool startsWithBm(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  return in.read(magic, 2) && magic[0] == 'B' && magic[1] == 'M';
}

// Loads PATH as the window does; reports what is wrong. The size goes to W, H.
bool checkBitmap(Findings &findings, const std::string &shown, const std::string &path, const std::string &missing,
                 int &w, int &h) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    findings.error(shown, "missing; the launcher stops with \"" + missing + "\"");
    return false;
  }
  GError *error = nullptr;
  // gdk-pixbuf goes by a file's content, not its ending, so a PNG named bg.bmp loads here. That is
  // why the first two bytes are looked at separately further down.
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    findings.error(shown, std::string("unreadable (") + (error ? error->message : "unknown format") +
                              "); the launcher stops with \"" + missing + "\"");
    if (error) g_error_free(error);
    return false;
  }
  // W and H are written on success alone, so a caller has to test the result before it uses them.
  w = gdk_pixbuf_get_width(pixbuf);
  h = gdk_pixbuf_get_height(pixbuf);
  g_object_unref(pixbuf);
  // Just a warning: the size is known and the result stays true, so the background's size is still
  // compared.
  if (!startsWithBm(path)) findings.warning(shown, "not a Windows bitmap; launchers on Windows cannot load it");
  return true;
}

} // namespace

int main(int argc, char **argv) {
  const cli::Tool tool("pelora-skin", kUsage);
  std::string command;
  cli::Args args;
  if (auto end = tool.parseCommand(argc, argv, {{"check", {{"name", 0, true}, {"strict"}}}}, command, args))
    return *end;
  if (auto end = tool.expectOperands(args, {"FOLDER"})) return *end;
  std::string folder = args.operands[0];
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  struct stat st {};
  // The comma drops what failure() returns and ends with 2, since 1 is kept for warnings under
  // --strict.
  if (::stat(folder.c_str(), &st) != 0) return tool.failure(cli::cannot("read", folder, errno)), 2;
  if (!S_ISDIR(st.st_mode)) return tool.failure(folder + " is not a folder"), 2;

  PatcherSettings settings{};
  fillPatcherSettings(settings, Variant::Pelora);
  const std::string name = args.value("name").value_or(settings.skinFolder);
  if (name.size() >= sizeof settings.skinFolder) return tool.usageError("option '--name' wants at most 255 characters");
  // The path as the launcher would spell it, used for the length tests and the messages; the files
  // themselves are opened below FOLDER.
  const std::string skinPath = std::string("patcher\\") + name;

  Findings findings;
  const std::string style = folder + "/tessarin.style";
  // The built-in name gives "patcher\skin_pelora", 19 characters, and "\tessarin.style" adds 15,
  // so 34 of the 259 are used. A path that is too long is an error, yet the file is still read so
  // that its sections are checked as well.
  if (skinPath.size() + std::string("\\tessarin.style").size() >= sizeof DerivedPaths{}.stylePath)
    findings.error(style, "the path " + skinPath + "\\tessarin.style is too long for its slot (259 characters)");
  // Without the file every section would read as zeros, so one error stands for them and the
  // sections are not looked at.
  if (::access(style.c_str(), R_OK) != 0) {
    findings.error(style, std::string(errno == ENOENT ? "missing" : "unreadable") +
                              "; every control reads as 0 and is not seen");
  } else {
    std::vector<std::string> sections;
    for (const ButtonSpec &b : kLauncherButtons)
      sections.push_back(b.name);
    for (const char *s : {kProgressBarSection, kFrameSection, kTextSection, kNoticeSection})
      sections.push_back(s);
    for (const std::string &section : sections) {
      const StyleRect r = readStyleRect(style, section);
      const std::string where = "[" + section + "] ";
      const std::string shown = std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                                std::to_string(r.height);
      // The order of the tests matters. A negative size is an error even when the other side is 0,
      // and a control without a size gets its warning without a look at its position, as it is not
      // seen wherever it lies.
      if (r.width < 0 || r.height < 0) {
        findings.error(style, where + shown + " has a negative size");
      } else if (r.width == 0 || r.height == 0) {
        findings.warning(style, where + "has no size (a missing section or key reads as 0); the control is not seen");
      } else if (r.x < 0 || r.y < 0 || static_cast<std::int64_t>(r.x) + r.width > kMainWindowWidth ||
                 static_cast<std::int64_t>(r.y) + r.height > kMainWindowHeight) {
        // The sums are made in 64 bits so that a huge x or y cannot overflow. With x 450, a width
        // of 50 ends at 500 and passes, while 60 ends at 510 and lands here.
        findings.error(style, where + shown + " reaches outside the 500 x 500 window");
      }
    }
  }

  int w = 0, h = 0;
  const std::string bg = folder + "/bg.bmp";
  // The size is compared after a successful load only; for a missing file w and h are still 0 and
  // would add a false warning.
  if (checkBitmap(findings, bg, bg, "Failed to load " + backgroundBitmapPath(skinPath) + ".", w, h) &&
      (w != kMainWindowWidth || h != kMainWindowHeight))
    findings.warning(bg, std::to_string(w) + "x" + std::to_string(h) +
                             "; the background is drawn at its own size in the 500 x 500 window");
  for (const std::string &file : buttonBitmapFiles()) {
    const std::string shown = folder + "/" + file;
    // No path means that it does not fit the launcher's slot, so the file is not looked at even
    // when it is there.
    if (!buttonBitmapPath(skinPath, file)) {
      findings.error(shown, "the path " + skinPath + "\\" + file + " is too long for its slot (99 characters)");
      continue;
    }
    checkBitmap(findings, shown, shown, bitmapLoadFailureMessage(file), w, h);
  }
  // Errors outweigh warnings, so a skin with both ends with 2, with or without --strict.
  if (findings.errors) return 2;
  if (findings.warnings && args.has("strict")) return 1;
  return 0;
}
