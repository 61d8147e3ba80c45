#include "gtk/launcher_startup.h"

#include "app/default_skin.h"
#include "app/guide_character_path.h"
#include "app/launcher_variant.h"
#include "app/patcher_settings.h"
#include "app/report.h"
#include "app/skin_layout.h"
#include "app/style_file.h"
#include "gtk/game_folder_choice.h"
#include "gtk/gtk_front_end.h"
#include "gtk/guide_agent_gtk.h"
#include "gtk/guide_desktop.h"
#include "gtk/launcher_controls.h"
#include "gtk/launcher_window.h"
#include "gtk/notice_window.h"
#include "gtk/progress_bar.h"
#include "gtk/skin_button.h"
#include "patch/run_lock.h"
#include "platform/file_ops.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

MessageAnswer showBox(const char *text, const char *caption, MessageIcon icon) {
  MessageBoxRequest box;
  box.text = text;
  box.caption = caption;
  box.icon = icon;
  return runMessageDialog(box);
}

// Empties the game's "3DDATA\STB" folder: every file and folder in it goes,
// the folder itself stays. Failures are ignored.
void emptyStbFolder() {
  const auto names = platform::listFolder("3DDATA\\STB");
  if (!names) return;
  for (const std::string &name : *names)
    platform::deleteTree("3DDATA\\STB\\" + name);
}

// The update server (and its mirrors) may be pointed elsewhere for tests and
// demonstrations.
void applyServerOverride() {
  const char *url = std::getenv("PELORA_SERVER_URL");
  if (!url || !*url) return;
  if (!setUpdateServers(patcherSettings, url))
    std::fprintf(stderr,
                 "PeloraOnline: PELORA_SERVER_URL \"%s\" is not of the form http://host:port or https://host:port "
                 "(mirrors after it, separated by blanks); ignored\n",
                 url);
}

// The guide character's file: PeloraOnline derives guideCharacterPath, the
// Classic build uses a fixed path and derives none.
void prepareGuideCharacterPath(Variant variant) {
  if (variant == Variant::Pelora) deriveGuideCharacterPath(derivedPaths);
}

void onButtonClick(int id) { mainWindowCommand(id); }

// For the start-up benchmark: the welcome scene's length goes to the file
// named by PELORA_TIMING_LOG, so that it can be left out of the time to the
// first paint.
void noteWelcomeSceneTime(gint64 ms) {
  const char *path = std::getenv("PELORA_TIMING_LOG");
  if (!path || !*path) return;
  if (FILE *f = std::fopen(path, "a")) {
    std::fprintf(f, "welcome-scene-ms=%lld\n", static_cast<long long>(ms));
    std::fclose(f);
  }
}

// The mean colour of PICTURE over RECT (cut to the picture): the skin behind
// the notice area, for the colours of the area's own page.
Rgb meanColour(GdkPixbuf *picture, const StyleRect &rect) {
  const Rgb fallback = NoticeColours{}.background;
  if (!picture) return fallback;
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
  const int x1 = std::min(rect.x + rect.width, width), y1 = std::min(rect.y + rect.height, height);
  if (x0 >= x1 || y0 >= y1 || gdk_pixbuf_get_bits_per_sample(picture) != 8) return fallback;
  const int channels = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
  const guchar *pixels = gdk_pixbuf_read_pixels(picture);
  unsigned long long sum[3] = {0, 0, 0}, count = 0;
  // Every fourth pixel each way is plenty for a mean.
  for (int y = y0; y < y1; y += 4)
    for (int x = x0; x < x1; x += 4, ++count)
      for (int c = 0; c < 3; ++c)
        sum[c] += pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels + c];
  return Rgb{static_cast<std::uint8_t>(sum[0] / count), static_cast<std::uint8_t>(sum[1] / count),
             static_cast<std::uint8_t>(sum[2] / count)};
}

// The welcome scene's character goes once WINDOW has painted itself.
void releaseGuideAfterFirstPaint(GtkWidget *window) {
  if (!window) {
    releaseGuideFromScreen();
    return;
  }
  g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget *w, cairo_t *, gpointer) -> gboolean {
                           releaseGuideFromScreen();
                           g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                                reinterpret_cast<gpointer>(&releaseGuideFromScreen));
                           return FALSE;
                         }),
                         reinterpret_cast<gpointer>(&releaseGuideFromScreen));
  // A window that is never drawn (minimised at once, say) does not keep the
  // character on the screen for long.
  g_timeout_add_seconds(
      5,
      [](gpointer) -> gboolean {
        releaseGuideFromScreen();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

VfsAccess *boundVfs = nullptr;

} // namespace

VfsAccess *launcherVfsAccess() { return boundVfs; }

int runLauncher(Variant variant, const LauncherHooks &hooks) {
  // The window's threads (the patch run's, GTK's own) share the main malloc
  // arena: each further arena keeps some hundred KiB resident for the few
  // allocations its thread makes, and none of them allocates much or often.
  mallopt(M_ARENA_MAX, 1);
  // The window needs a display; the patcher without one is pelora-patch.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "PeloraOnline: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?).\n"
                         "To patch the game without a window, run pelora-patch in the game folder.\n");
    return 1;
  }
  gdk_set_program_class("Tessarin");
  static GtkFrontEnd front;
  setFrontEnd(&front);
  // Started from the menu (in the home folder, where no game is): go to the
  // player's game folder first, asking for it once.
  if (!enterGameFolder(variant)) return 0;
  // Before start-up: the full build binds the game's VFS library.
  if (hooks.bindVfs) boundVfs = hooks.bindVfs();

  // 1. One copy at a time; the lock is held until the process ends.
  static platform::SingleInstanceLock instance;
  if (!instance.acquire("GlobalMutex")) {
    if (platform::lastSystemError() == EEXIST) {
      showBox("Application already running...", "Error", MessageIcon::Information);
      return 0;
    }
    // No lock at all: say what failed rather than that a copy runs.
    const int code = platform::lastSystemError();
    showBox(instance.failureMessage().c_str(), "Error", MessageIcon::Error);
    return code != 0 ? code : 1;
  }
  // 2. (Nothing to initialise: GTK is up and reports go to the window.)
  const LauncherTraits traits = launcherTraits(variant);

  // 3. First run: make the workspace folder and ask for the skin, saying
  // where it goes. An installed launcher puts its default skin there itself.
  PatcherSettings builtIn;
  fillPatcherSettings(builtIn, variant);
  const std::string installedSkin = installedSkinFolder(builtIn.skinFolder);
  const platform::CreateFolderResult workspace = platform::createFolder("patcher");
  const auto firstRunBox = [&](const std::string &why) {
    std::string text =
        firstRunBoxText(traits.firstRunMessage, platform::currentFolder(), builtIn.skinFolder, installedSkin);
    if (!why.empty()) text += "\nIt could not be copied: " + why + ".";
    showBox(text.c_str(), "", MessageIcon::Information);
    return -1;
  };
  if (workspace != platform::CreateFolderResult::AlreadyExists &&
      (workspace != platform::CreateFolderResult::Created || installedSkin.empty()))
    return firstRunBox("");
  // One patch run per game folder (pelora-patch may be working here): held
  // until the process ends, before the log or "3DDATA\STB" is touched.
  static RunLock runLock;
  if (const RunLockResult taken = runLock.acquire(); taken != RunLockResult::Held) {
    showBox(taken == RunLockResult::Busy ? kRunBusyMessage : runLock.refusal().c_str(), "Error", MessageIcon::Error);
    return 1;
  }
  // A game folder without its skin folder gets the installed default skin.
  std::string skinNote;
  if (!installedSkin.empty()) {
    const platform::GuardedFolder game = platform::GuardedFolder::current();
    if (!game.stat(workspaceSkinPath(builtIn.skinFolder))) {
      const SkinCopyResult copy = copySkinInto(game, installedSkin, builtIn.skinFolder);
      if (copy.copied)
        skinNote = skinCopiedStatusText(builtIn.skinFolder, installedSkin);
      else if (workspace == platform::CreateFolderResult::Created)
        return firstRunBox(copy.error);
    }
  }
  // 4. Errors are logged afresh in each run.
  platform::deleteFile(kErrorLogPath);
  // 5.
  if (traits.clearsStbFolder) emptyStbFolder();
  // 6.
  fillPatcherSettings(patcherSettings, variant);
  applyServerOverride();
  applyListKeyOverride(patcherSettings);
  // 7.
  prepareGuideCharacterPath(variant);
  // 8. The welcome scene plays before the window is shown; its character
  // stays until the window has painted, so the screen is never empty.
  setDesktopGuideVariant(variant);
  holdGuideOnScreen();
  const gint64 sceneStart = g_get_monotonic_time();
  frontEnd().playGuideScene(2);
  noteWelcomeSceneTime((g_get_monotonic_time() - sceneStart) / 1000);
  // 9.
  deriveSkinPaths(patcherSettings, derivedPaths);
  // 10.
  StyleRect buttonRects[kLauncherButtons.size()];
  // Cut to the window: style values reaching past it do not grow it.
  for (size_t i = 0; i < kLauncherButtons.size(); ++i)
    buttonRects[i] = clipToWindow(readStyleRect(derivedPaths.stylePath, kLauncherButtons[i].name));
  const StyleRect barRect = clipToWindow(readStyleRect(derivedPaths.stylePath, kProgressBarSection));
  // 11.
  loadButtonBitmaps(derivedPaths.skinPath);
  // 12. (No window classes to register here.)
  // 13. Centred on the primary screen.
  GdkRectangle screen{0, 0, kMainWindowWidth, kMainWindowHeight};
  GdkDisplay *display = gdk_display_get_default();
  GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_geometry(monitor, &screen);
  WindowPosition position = mainWindowPosition(screen.width, screen.height);
  // Centred on that screen, but never off it: a screen smaller than the
  // window (a scaled desktop) keeps the window's top left corner, with the
  // close button, on the screen.
  position.x += screen.x;
  position.y += screen.y;
  GdkRectangle work = screen;
  if (monitor) gdk_monitor_get_workarea(monitor, &work);
  position = keepOnScreen(position, work.x, work.y, work.width, work.height);
  // 14.
  const std::string bgPath = backgroundBitmapPath(derivedPaths.skinPath);
  backgroundBitmap = loadSkinBitmap(bgPath);
  if (!backgroundBitmap) reportError(1, "Failed to load %s\n.", bgPath.c_str());
  // 15. The window, its frame and status text; the run starts a second later.
  std::strncat(patcherSettings.windowTitle, " - Patcher",
               sizeof patcherSettings.windowTitle - std::strlen(patcherSettings.windowTitle) - 1);
  GtkWidget *mainWindow = createMainWindow(patcherSettings.windowTitle, position, variant, &front);
  releaseGuideAfterFirstPaint(mainWindow);
  if (!skinNote.empty()) front.showStatusText(skinNote);
  // 16, 17. The buttons, each with its hover image.
  for (size_t i = 0; i < kLauncherButtons.size(); ++i) {
    GtkWidget *button = createSkinButton(i, onButtonClick);
    launcherControls.buttons[i] = button;
    gtk_widget_set_size_request(button, buttonRects[i].width > 0 ? buttonRects[i].width : 0,
                                buttonRects[i].height > 0 ? buttonRects[i].height : 0);
    gtk_fixed_put(launcherControls.area, button, buttonRects[i].x, buttonRects[i].y);
    if (buttonRects[i].width <= 0 || buttonRects[i].height <= 0) gtk_widget_set_child_visible(button, FALSE);
    gtk_widget_show(button);
  }
  // 18. The progress bar with its colours.
  GtkWidget *bar = createProgressBar();
  if (traits.setsProgressColours) setProgressBarColours(bar, kProgressBarColour, kProgressBackgroundColour);
  gtk_widget_set_size_request(bar, barRect.width > 0 ? barRect.width : 0, barRect.height > 0 ? barRect.height : 0);
  gtk_fixed_put(launcherControls.area, bar, barRect.x, barRect.y);
  if (barRect.width <= 0 || barRect.height <= 0) gtk_widget_set_child_visible(bar, FALSE);
  gtk_widget_show(bar);
  launcherControls.progressBar = bar;
  // 19.
  for (GtkWidget *button : launcherControls.buttons)
    gtk_widget_queue_draw(button);
  // 20. The notice page.
  const StyleRect notice = clipToWindow(readStyleRect(derivedPaths.stylePath, kNoticeSection));
  launcherControls.notice =
      createNoticeWindow(launcherControls.area, notice.x, notice.y, notice.width, notice.height,
                         patcherSettings.noticeUrl, noticeColoursOver(meanColour(backgroundBitmap, notice)));
  if (launcherControls.notice) gtk_widget_show(launcherControls.notice);
  // 21.
  gtk_main();
  // 22.
  return 0;
}
