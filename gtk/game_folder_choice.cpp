/*
 * Settles which folder the launcher works in, and remembers the choice as a desktop menu entry.
 * The shared state is the process's working directory: enterGameFolder leaves it alone when it
 * already looks right, and otherwise changes it to a remembered folder or to one the player picks.
 * Menu entries double as the storage: writing one records the folder under a private key, and a
 * later start scans the applications folder and reads that key back. The escaping, file naming and
 * key must therefore stay matched between the writing and the reading side.
 */
#include "gtk/game_folder_choice.h"

#include "app/front_end.h"
#include "app/patcher_settings.h"
#include "gtk/gtk_front_end.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Written by gameFolderEntryText and searched for by rememberedGameFolders; entries already on
// disk carry this spelling, so changing it makes their folders forgotten.
constexpr const char *kFolderKey = "X-Pelora-GameFolder";

const char *programName(Variant variant) {
  return variant == Variant::Classic ? "PeloraOnlineClassic" : "PeloraOnline";
}

// Folds ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A HOME that is unset or empty falls back to the user database. The result is empty when neither
// names a folder, so callers have to allow for that.
std::string homeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home) return home;
  if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Compares device and inode instead of text, so a symbolic link or a trailing slash still matches.
// A path that cannot be examined equals nothing, not even itself.
bool sameFolder(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A value of type string or localestring: UTF-8, no control characters
// (a name with a line break cannot be written into an entry safely).
bool writableValue(const std::string &s) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return false;
  // The unsigned type matters: with a signed char, the bytes of non-ASCII characters would be
  // negative and fall below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The escapes of a string value: a backslash doubled, a leading blank as \s.
std::string escapeValue(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\')
      out += "\\\\";
    else if (i == 0 && s[i] == ' ')
      out += "\\s";
    else
      out += s[i];
  }
  return out;
}

std::string unescapeValue(const std::string &s) {
  std::string out;
  // Each backslash is consumed together with the character after it, so an escaped backslash
  // followed by s comes back as a backslash and an s, not as a blank. A lone backslash at the end
  // is kept, and an unknown escape yields its second character.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// The program as one argument of Exec: quoted when it holds a reserved
// character, with ", `, $ and \ escaped inside the quotes; % doubled. The
// result is then escaped as a string value.
std::string execArgument(const std::string &program) {
  // Two layers of escaping apply, and their order matters. /opt/a$b is quoted because of the $,
  // becomes "/opt/a\$b", and escapeValue then doubles the backslash to give "/opt/a\\$b". A %
  // alone needs no quotes: /opt/50%/run becomes /opt/50%%/run, since a single % would start a
  // field code.
  const char *reserved = " \t\"'\\><~|&;$*?#()`";
  std::string arg;
  const bool quote = program.find_first_of(reserved) != std::string::npos;
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  if (quote) arg = "\"" + arg + "\"";
  return escapeValue(arg);
}

// Gives /games/x as x. A path ending in a slash, such as the root, has no last component and is
// returned whole, so the label is not left blank.
std::string fileNameOf(const std::string &folder) {
  const std::string name = fs::path(folder).lexically_normal().filename().string();
  return name.empty() ? folder : name;
}

// Starts the launcher in FOLDER; says why it cannot.
bool enter(const std::string &folder) {
  if (::chdir(folder.c_str()) == 0) return true;
  // Saved at once, because building the message may change errno.
  const int code = errno;
  MessageBoxRequest box;
  box.text = "Cannot open the game folder " + folder + ": " + std::strerror(code) + ".";
  box.caption = "Error";
  box.icon = MessageIcon::Error;
  runMessageDialog(box);
  return false;
}

// Keeps WINDOW at most 760 x 520 and 90 % of the screen's work area, centred.
void fitOnScreen(GtkWidget *window, gpointer) {
  GdkDisplay *display = gtk_widget_get_display(window);
  GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
  // Some displays report no primary monitor, so the first one stands in; with none at all the
  // dialog keeps its own size.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  // On a work area of 800 x 480 this gives 720 x 432, placed 40 pixels in and 24 down from the
  // area's corner.
  const int w = std::min(760, work.width * 9 / 10), h = std::min(520, work.height * 9 / 10);
  gtk_window_resize(GTK_WINDOW(window), w, h);
  gtk_window_move(GTK_WINDOW(window), work.x + (work.width - w) / 2, work.y + (work.height - h) / 2);
}

// The folder chooser; none when the player closes it.
std::optional<std::string> chooseFolder(Variant variant) {
  const std::string title = std::string("Choose the game folder - ") + programName(variant);
  GtkWidget *dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The chooser's own size follows its font and may not fit a small screen.
  g_signal_connect_after(dialog, "map", G_CALLBACK(fitOnScreen), nullptr);
  PatcherSettings settings{};
  fillPatcherSettings(settings, variant);
  const std::string hint = std::string("Choose the folder the game is installed in (the folder with ") +
                           settings.gameProgram + "). " + programName(variant) +
                           " adds an entry for it to the menu and patches the game there.";
  GtkWidget *label = gtk_label_new(hint.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_show(label);
  gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dialog), label);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  const std::string home = homeFolder();
  if (!home.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), home.c_str());
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The name is allocated by GTK, so it is copied into the string before being freed.
    if (char *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  // Lets GTK handle the events left by the destruction, so the dialog can disappear before the
  // caller carries on outside a main loop.
  while (gtk_events_pending())
    gtk_main_iteration();
  return chosen;
}

// Resolves the running executable to its full path, which the menu entry needs; an empty result
// makes gameFolderEntryText refuse to build an entry.
std::string programPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

} // namespace

bool folderHoldsGame(const std::string &folder, Variant variant) {
  PatcherSettings settings{};
  fillPatcherSettings(settings, variant);
  // Both sides are lowercased, so the match ignores ASCII case. One of these names is enough, and
  // only the name is compared, not what kind of file it is.
  const std::string names[] = {"patcher.file", lower(settings.gameProgram), lower(settings.mainArchiveName),
                               "data.idx"};
  std::error_code ec;
  // A folder that is missing or unreadable sets the error code instead of throwing, and counts as
  // not holding the game.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = lower(it->path().filename().string());
    for (const std::string &wanted : names)
      if (name == wanted) return true;
  }
  return false;
}

bool isMenuStartFolder(const std::string &folder) {
  const std::string home = homeFolder();
  return (!home.empty() && sameFolder(folder, home)) || sameFolder(folder, "/");
}

std::string userApplicationsFolder() {
  // A relative XDG_DATA_HOME is ignored, since its meaning would depend on the working directory.
  if (const char *data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
    return (fs::path(data) / "applications").string();
  return (fs::path(homeFolder()) / ".local/share/applications").string();
}

std::optional<std::string> gameFolderEntryText(Variant variant, const std::string &program, const std::string &folder) {
  // Refused outright, not repaired: a control character could break a line of the entry, and a
  // program without an absolute path could not be started reliably from a menu.
  if (!writableValue(folder) || !writableValue(program) || program.empty() || program[0] != '/') return std::nullopt;
  const std::string name = programName(variant);
  std::string text = "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Version=1.0\n";
  text += "Name=" + escapeValue(name + " (" + fileNameOf(folder) + ")") + "\n";
  text += "Comment=" + escapeValue("Patches and starts the game in " + folder) + "\n";
  text += "Exec=" + execArgument(program) + "\n";
  // Makes the menu start the program inside the game folder, so enterGameFolder normally finds its
  // place without asking.
  text += "Path=" + escapeValue(folder) + "\n";
  text += "Icon=peloraonline\n"
          "Terminal=false\n"
          "Categories=Game;\n"
          "StartupWMClass=Tessarin\n";
  text += std::string(kFolderKey) + "=" + escapeValue(folder) + "\n";
  return text;
}

// The name depends only on the variant and the folder's exact text, so choosing the same folder
// again replaces its entry, while another spelling of the path gets a second one. The 16 hex
// digits are the first 64 bits of the hash. The prefix must agree with the one in
// rememberedGameFolders.
std::string gameFolderEntryName(Variant variant, const std::string &folder) {
  platform::Sha256 hash;
  hash.update(folder.data(), folder.size());
  return std::string("peloraonline-") + (variant == Variant::Classic ? "classic" : "pelora") + "-" +
         hash.hexDigest().substr(0, 16) + ".desktop";
}

std::optional<std::string> writeGameFolderEntry(Variant variant, const std::string &program, const std::string &folder,
                                                std::string *why) {
  const std::optional<std::string> text = gameFolderEntryText(variant, program, folder);
  if (!text) {
    *why = "the folder's name cannot be written into a menu entry";
    return std::nullopt;
  }
  const fs::path dir = userApplicationsFolder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *why = "cannot make " + dir.string() + ": " + ec.message();
    return std::nullopt;
  }
  const fs::path target = dir / gameFolderEntryName(variant, folder);
  // Made in the target's own folder so that the later rename stays within one file system and
  // replaces an older entry in one step. Lacking the prefix and the .desktop ending, it is never
  // picked up by rememberedGameFolders.
  std::string temp = (dir / ".peloraonline-entry-XXXXXX").string();
  platform::File file(::mkstemp(temp.data()));
  if (!file.valid()) {
    *why = "cannot write in " + dir.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // mkstemp creates the file readable by its owner only, hence the wider mode. Syncing before the
  // rename keeps the final name from pointing at contents that have not reached the disk.
  bool ok = file.write(text->data(), text->size()) && file.setPermissions(0644) && file.sync();
  // Taken before close, which may overwrite errno; a close failure replaces it only when
  // everything before had succeeded.
  int code = errno;
  if (!file.close() && ok) {
    ok = false;
    code = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  if (!ok) {
    *why = "cannot write " + target.string() + ": " + std::strerror(code);
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  return target.string();
}

std::vector<std::string> rememberedGameFolders(Variant variant) {
  std::vector<std::string> entries, folders;
  const std::string prefix = std::string("peloraonline-") + (variant == Variant::Classic ? "classic" : "pelora") + "-";
  std::error_code ec;
  for (fs::directory_iterator it(userApplicationsFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && it->path().extension() == ".desktop") entries.push_back(it->path().string());
  }
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(entries.begin(), entries.end());
  for (const std::string &entry : entries) {
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(entry.c_str(), &contents, &length, nullptr)) continue;
    const std::string text(contents, length);
    g_free(contents);
    // The leading line break ties the match to the start of a line, so the same text inside
    // another value is not mistaken for the key.
    const std::string key = std::string("\n") + kFolderKey + "=";
    const size_t at = text.find(key);
    if (at == std::string::npos) continue;
    const size_t start = at + key.size(), stop = text.find('\n', start);
    folders.push_back(unescapeValue(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start)));
  }
  return folders;
}

// True means the working directory is ready for use; false means the player closed the chooser or
// the folder could not be entered.
bool enterGameFolder(Variant variant) {
  const std::string here = platform::currentFolder();
  if (!isMenuStartFolder(here) || folderHoldsGame(here, variant)) return true;

  // The one game folder chosen before, when it still holds the game.
  std::vector<std::string> known;
  for (const std::string &folder : rememberedGameFolders(variant))
    if (folderHoldsGame(folder, variant)) known.push_back(folder);
  // With two or more candidates there is no ground for preferring one, so the player is asked,
  // just as when there is none.
  if (known.size() == 1) return enter(known.front());

  for (;;) {
    const std::optional<std::string> folder = chooseFolder(variant);
    if (!folder) return false;
    if (!folderHoldsGame(*folder, variant)) {
      PatcherSettings settings{};
      fillPatcherSettings(settings, variant);
      MessageBoxRequest box;
      box.text = "The folder " + *folder + " holds none of the game's files (" + settings.gameProgram + ", " +
                 settings.mainArchiveName + ", patcher.file).\nUse it as the game folder anyway?";
      box.caption = programName(variant);
      box.icon = MessageIcon::Question;
      box.buttons = MessageButtons::OkCancel;
      // Declining returns to the chooser instead of giving up.
      if (runMessageDialog(box) != MessageAnswer::Ok) continue;
    }
    std::string why;
    // A missing menu entry only costs the remembering, so the player is warned and the chosen
    // folder is still entered.
    if (!writeGameFolderEntry(variant, programPath(), *folder, &why)) {
      MessageBoxRequest box;
      box.text = "No menu entry was added for " + *folder + ": " + why + ".";
      box.caption = programName(variant);
      box.icon = MessageIcon::Warning;
      runMessageDialog(box);
    }
    return enter(*folder);
  }
}
