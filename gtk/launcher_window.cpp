#include "gtk/launcher_window.h"

#include "app/build_config.h"
#include "app/launcher_actions.h"
#include "app/patcher_settings.h"
#include "app/report.h"
#include "app/start_program.h"
#include "app/style_file.h"
#include "app/text_encoding.h"
#include "gtk/gtk_front_end.h"
#include "gtk/guide_agent_gtk.h"
#include "gtk/launcher_controls.h"
#include "gtk/launcher_startup.h"
#include "gtk/open_address.h"
#include "gtk/program_icon.h"
#include "gtk/skin_button.h"
#include "gtk/status_control.h"
#include "patch/patch_run.h"

#include <cstdio>
#include <unistd.h>

LauncherControls launcherControls;

namespace {

Variant windowVariant = Variant::Pelora;
GtkFrontEnd *windowFrontEnd = nullptr;
guint runStartTimer = 0;
bool destroyed = false;

// Delay between the window's creation and the start of the patch run.
constexpr guint kRunStartDelayMs = 1000;
// How long a confirmed quit waits for the run to stop.
constexpr int kRunStopWaitMs = 700;

// The background bitmap as a surface of the display server, made at the first
// paint: each later repaint (the status text and the progress bar redraw the
// background below them) is a copy within the server instead of one more
// upload of the bitmap through shared memory.
cairo_surface_t *backgroundSurface = nullptr;

cairo_surface_t *backgroundOnServer(GtkWidget *widget) {
  if (backgroundSurface || !backgroundBitmap) return backgroundSurface;
  const int w = gdk_pixbuf_get_width(backgroundBitmap), h = gdk_pixbuf_get_height(backgroundBitmap);
  backgroundSurface = gdk_window_create_similar_surface(gtk_widget_get_window(widget), CAIRO_CONTENT_COLOR, w, h);
  cairo_t *cr = cairo_create(backgroundSurface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  gdk_cairo_set_source_pixbuf(cr, backgroundBitmap, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return backgroundSurface;
}

gboolean drawBackground(GtkWidget *widget, cairo_t *cr, gpointer) {
  // The bitmap at its own size at the top left; the rest of the window black.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  if (cairo_surface_t *surface = backgroundOnServer(widget)) {
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_rectangle(cr, 0, 0, gdk_pixbuf_get_width(backgroundBitmap), gdk_pixbuf_get_height(backgroundBitmap));
    cairo_fill(cr);
  }
  return TRUE;
}

// Pressing anywhere on the background drags the whole window. Presses on the
// frame, the status text and the progress bar reach the window too, as they
// do on the system's static controls; the buttons keep theirs.
gboolean pressBackground(GtkWidget *, GdkEventButton *event, gpointer) {
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS)
    gtk_window_begin_move_drag(GTK_WINDOW(launcherControls.mainWindow), 1, static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
  return TRUE;
}

gboolean startRun(gpointer) {
  runStartTimer = 0;
  PatchRunConfig config;
  config.variant = windowVariant;
  config.settings = &patcherSettings;
  config.vfs = launcherVfsAccess();
  startPatchRunThread(patchRunState(), config);
  return G_SOURCE_REMOVE;
}

gboolean closeRequested(GtkWidget *, GdkEvent *, gpointer) {
  quitWithConfirmation();
  return TRUE; // the window goes only through destroyMainWindow
}

// Escape is Close, with its question while patching.
gboolean keyPressed(GtkWidget *, GdkEventKey *event, gpointer) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  quitWithConfirmation();
  return TRUE;
}

void placeChild(GtkWidget *child, const StyleRect &style) {
  // Style values reaching past the window are cut to it: the window keeps its size.
  const StyleRect r = clipToWindow(style);
  gtk_widget_set_size_request(child, r.width > 0 ? r.width : 0, r.height > 0 ? r.height : 0);
  gtk_fixed_put(launcherControls.area, child, r.x, r.y);
  // A control with no size is never seen.
  if (r.width <= 0 || r.height <= 0) gtk_widget_set_child_visible(child, FALSE);
}

void startGame() {
  const PatchRunState &state = patchRunState();
  switch (decideStart(patcherSettings.startOption, state.inProgress != 0, state.completed != 0, windowVariant)) {
  case StartDecision::Start:
    if (startProgram(patcherSettings.gameProgram)) destroyMainWindow();
    break;
  case StartDecision::Refuse:
    frontEnd().showMessageBox(startRefusalBox());
    break;
  case StartDecision::ReportInvalidOption:
    reportError(0, "%s", kInvalidStartOptionMessage);
    break;
  case StartDecision::Nothing:
    break;
  }
}

} // namespace

GtkWidget *createMainWindow(const char *title, WindowPosition position, Variant variant, GtkFrontEnd *front) {
  windowVariant = variant;
  windowFrontEnd = front;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  launcherControls.mainWindow = window;
  gtk_window_set_title(GTK_WINDOW(window), systemTextToUtf8(title).c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kMainWindowWidth, kMainWindowHeight);
  gtk_widget_set_size_request(window, kMainWindowWidth, kMainWindowHeight);
  gtk_window_move(GTK_WINDOW(window), position.x, position.y);
  if (GdkPixbuf *icon = createProgramIcon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(closeRequested), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(keyPressed), nullptr);

  GtkWidget *fixed = gtk_fixed_new();
  launcherControls.area = GTK_FIXED(fixed);
  gtk_container_add(GTK_CONTAINER(window), fixed);

  GtkWidget *background = gtk_drawing_area_new();
  gtk_widget_set_size_request(background, kMainWindowWidth, kMainWindowHeight);
  g_signal_connect(background, "draw", G_CALLBACK(drawBackground), nullptr);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(pressBackground), nullptr);
  gtk_fixed_put(GTK_FIXED(fixed), background, 0, 0);

  // Creation: the frame, then the status text over it.
  const StyleRect frame = readStyleRect(derivedPaths.stylePath, kFrameSection);
  const StyleRect text = readStyleRect(derivedPaths.stylePath, kTextSection);
  placeChild(createFrameControl(), frame);
  launcherControls.statusControl = createStatusControl(kInitialStatusText);
  placeChild(launcherControls.statusControl, text);

  // The run starts a second after creation; the window is not held up meanwhile.
  runStartTimer = g_timeout_add(kRunStartDelayMs, startRun, nullptr);

  gtk_widget_show_all(window);
  return window;
}

void mainWindowCommand(int id) {
  switch (id) {
  case kMinimizeButtonId:
    gtk_window_iconify(GTK_WINDOW(launcherControls.mainWindow));
    break;
  case kCloseButtonId:
  case kCancelButtonId:
    quitWithConfirmation();
    break;
  case kStartGameButtonId:
    startGame();
    break;
  case kRegisterButtonId:
    openWebAddress(kRegistrationUrl); // a failure shows nothing
    break;
  default:
    break;
  }
}

void quitWithConfirmation() {
  if (destroyed) return;
  if (quitNeedsConfirmation(patchRunState().inProgress != 0)) {
    if (frontEnd().showMessageBox(quitQuestionBox()) != MessageAnswer::Ok) return;
    setStatusText("%s", kCanceledStatusText);
    requestPatchRunStop(patchRunState());
  }
  destroyMainWindow();
}

void destroyMainWindow() {
  if (destroyed) return;
  destroyed = true;
  if (runStartTimer) {
    g_source_remove(runStartTimer);
    runStartTimer = 0;
  }
  // The run is told to stop before the guide's scene lets it go on: a run
  // waiting for the scene then stops instead of patching on after a start.
  requestPatchRunStop(patchRunState());
  // The window and the guide go from the screen at once.
  gtk_widget_hide(launcherControls.mainWindow);
  endGuideScenes();
  gdk_display_flush(gdk_display_get_default());
  // The run no longer waits for this thread; it stops between two file
  // operations. One still busy after that time is in the middle of a single
  // operation whose file is written under a temporary name: the process ends
  // without it, as it would after a fatal error.
  if (windowFrontEnd) windowFrontEnd->beginClosing();
  if (!finishPatchRunWithin(patchRunState(), kRunStopWaitMs)) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  g_clear_pointer(&backgroundSurface, cairo_surface_destroy);
  freeSkinBitmaps();
  gtk_main_quit();
}
