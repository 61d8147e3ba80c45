#include "gtk/gtk_front_end.h"

#include "app/text_encoding.h"

#include "gtk/guide_agent_gtk.h"
#include "gtk/guide_desktop.h"
#include "gtk/launcher_controls.h"
#include "gtk/progress_bar.h"
#include "gtk/status_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>

struct GtkFrontEnd::Pending {
  GtkFrontEnd *owner = nullptr;
  std::function<void(std::shared_ptr<Pending>)> work; // runs on the main thread
  bool done = false;
  MessageAnswer answer = MessageAnswer::Cancel;
};

namespace {

std::thread::id mainThread;

// Dialogs opened for other threads, answered Cancel when the window closes.
std::set<GtkWidget *> openRunDialogs;

GtkMessageType messageType(MessageIcon icon) {
  switch (icon) {
  case MessageIcon::Error:
    return GTK_MESSAGE_ERROR;
  case MessageIcon::Information:
    return GTK_MESSAGE_INFO;
  case MessageIcon::Warning:
    return GTK_MESSAGE_WARNING;
  case MessageIcon::Question:
    return GTK_MESSAGE_QUESTION;
  case MessageIcon::None:
    break;
  }
  return GTK_MESSAGE_OTHER;
}

// The system's default caption: the program's own name.
std::string defaultCaption() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "PeloraOnline";
  buf[n] = '\0';
  const char *slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

// One box answers at a time, the one on top. While a box of the main thread
// is open (it holds the input), boxes of the run wait here and are shown, in
// order, once it is answered.
int mainThreadBoxesOpen = 0;
std::deque<std::function<void()>> waitingRunBoxes;

void showWaitingRunBoxes() {
  while (mainThreadBoxesOpen == 0 && !waitingRunBoxes.empty()) {
    std::function<void()> show = std::move(waitingRunBoxes.front());
    waitingRunBoxes.pop_front();
    show();
  }
}

const char *iconName(MessageIcon icon) {
  switch (icon) {
  case MessageIcon::Error:
    return "dialog-error";
  case MessageIcon::Information:
    return "dialog-information";
  case MessageIcon::Warning:
    return "dialog-warning";
  case MessageIcon::Question:
    return "dialog-question";
  case MessageIcon::None:
    break;
  }
  return nullptr;
}

// Appends each box shown to the file named by PELORA_BOX_LOG, a debugging aid
// for operators and tests: the caption, a line end and the text as the box's
// label holds it, one box per record, ended by a form feed.
void logShownBox(GtkWidget *dialog) {
  static const char *path = std::getenv("PELORA_BOX_LOG");
  if (!path || !*path) return;
  gchar *text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  if (FILE *f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n%s\f", gtk_window_get_title(GTK_WINDOW(dialog)), text ? text : "");
    std::fclose(f);
  }
  g_free(text);
}

GtkWidget *makeDialog(const MessageBoxRequest &request) {
  GtkWindow *owner =
      request.ownedByMainWindow && launcherControls.mainWindow ? GTK_WINDOW(launcherControls.mainWindow) : nullptr;
  const GtkButtonsType buttons = request.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
  // The system's texts are 8-bit; the toolkit takes UTF-8.
  const std::string text = systemTextToUtf8(request.text);
  GtkWidget *d = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0), messageType(request.icon),
                                        buttons, "%s", text.c_str());
  // An empty caption is the system's default one: the program's name.
  const std::string caption = request.caption.empty() ? defaultCaption() : systemTextToUtf8(request.caption);
  gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
  if (const char *icon = iconName(request.icon)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(d), gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_window_set_position(GTK_WINDOW(d), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(d), request.topmost);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  logShownBox(d);
  return d;
}

MessageAnswer answerOf(int response) { return response == GTK_RESPONSE_OK ? MessageAnswer::Ok : MessageAnswer::Cancel; }

gboolean runPending(gpointer data) {
  auto *holder = static_cast<std::shared_ptr<GtkFrontEnd::Pending> *>(data);
  (*holder)->work(*holder);
  return G_SOURCE_REMOVE;
}

} // namespace

struct PendingAccess {
  static void finish(const std::shared_ptr<GtkFrontEnd::Pending> &p, MessageAnswer answer = MessageAnswer::Ok) {
    std::lock_guard<std::mutex> lock(p->owner->mutex_);
    p->done = true;
    p->answer = answer;
    p->owner->changed_.notify_all();
  }
};

MessageAnswer runMessageDialog(const MessageBoxRequest &request) {
  // A box before the window (a failed start) takes the place of the welcome
  // scene's character held on the screen.
  releaseGuideFromScreen();
  GtkWidget *d = makeDialog(request);
  int response = GTK_RESPONSE_NONE;
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  struct Wait {
    int *response;
    GMainLoop *loop;
  } wait{&response, loop};
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog *, int r, gpointer p) {
                     auto *w = static_cast<Wait *>(p);
                     *w->response = r;
                     g_main_loop_quit(w->loop);
                   }),
                   &wait);
  ++mainThreadBoxesOpen;
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  gtk_widget_destroy(d);
  --mainThreadBoxesOpen;
  showWaitingRunBoxes();
  return answerOf(response);
}

GtkFrontEnd::GtkFrontEnd() { mainThread = std::this_thread::get_id(); }

bool GtkFrontEnd::onMainThread() { return std::this_thread::get_id() == mainThread; }

namespace {

// Runs WORK on the main thread for OWNER and waits until it calls finish or
// the window closes. Returns the pending record (its answer and done flag).
std::shared_ptr<GtkFrontEnd::Pending> hop(GtkFrontEnd *owner, std::mutex &mutex, std::condition_variable &changed,
                                          const bool &closing,
                                          std::function<void(std::shared_ptr<GtkFrontEnd::Pending>)> work) {
  auto p = std::make_shared<GtkFrontEnd::Pending>();
  p->owner = owner;
  p->work = std::move(work);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closing) return p;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runPending, new std::shared_ptr<GtkFrontEnd::Pending>(p),
                             [](gpointer d) { delete static_cast<std::shared_ptr<GtkFrontEnd::Pending> *>(d); });
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return p->done || closing; });
  return p;
}

} // namespace

void GtkFrontEnd::showStatusText(const std::string &text) {
  if (onMainThread()) {
    if (launcherControls.statusControl) setStatusControlText(launcherControls.statusControl, text);
    return;
  }
  hop(this, mutex_, changed_, closing_, [text](std::shared_ptr<Pending> p) {
    if (launcherControls.statusControl) setStatusControlText(launcherControls.statusControl, text);
    PendingAccess::finish(p);
  });
}

MessageAnswer GtkFrontEnd::showMessageBox(const MessageBoxRequest &request) {
  if (onMainThread()) return runMessageDialog(request);
  // From the run: the box is shown without a loop of its own, so the window
  // stays responsive, and only the run waits for the answer.
  auto p = hop(this, mutex_, changed_, closing_, [request](std::shared_ptr<Pending> pending) {
    waitingRunBoxes.push_back([request, pending] { showRunBox(request, pending); });
    showWaitingRunBoxes();
  });
  std::lock_guard<std::mutex> lock(mutex_);
  return p->done ? p->answer : MessageAnswer::Cancel;
}

void GtkFrontEnd::showRunBox(const MessageBoxRequest &request, const std::shared_ptr<Pending> &pending) {
  {
    GtkWidget *d = makeDialog(request);
    openRunDialogs.insert(d);
    auto *holder = new std::shared_ptr<Pending>(pending);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog *dialog, int r, gpointer data) {
          auto *h = static_cast<std::shared_ptr<Pending> *>(data);
          openRunDialogs.erase(GTK_WIDGET(dialog));
          PendingAccess::finish(*h, answerOf(r));
          gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        holder, [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Pending> *>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(d);
  }
}

namespace {

// Progress does not wait: it is queued for the main thread in order.
void post(std::function<void()> work) {
  if (GtkFrontEnd::onMainThread()) {
    work();
    return;
  }
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()> *>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer d) { delete static_cast<std::function<void()> *>(d); });
}

} // namespace

void GtkFrontEnd::setProgressColours(Rgb bar, Rgb background) {
  post([bar, background] {
    if (launcherControls.progressBar) setProgressBarColours(launcherControls.progressBar, bar, background);
  });
}

void GtkFrontEnd::setProgressRange(int low, int high) {
  {
    // While several downloads run, the bar is the run's as a whole.
    std::lock_guard<std::mutex> lock(tallyMutex_);
    if (tally_.several()) return;
  }
  post([low, high] {
    if (launcherControls.progressBar) setProgressBarRange(launcherControls.progressBar, low, high);
  });
}

void GtkFrontEnd::setProgressPosition(int position) {
  {
    std::lock_guard<std::mutex> lock(tallyMutex_);
    if (tally_.several()) return;
  }
  post([position] {
    if (launcherControls.progressBar) setProgressBarPosition(launcherControls.progressBar, position);
  });
}

void GtkFrontEnd::showProgress(const ProgressEvent &event) {
  std::string text = event.text;
  int wholePercent = -1;
  {
    std::lock_guard<std::mutex> lock(tallyMutex_);
    tally_.add(event);
    if (event.kind == ProgressEvent::Kind::Download && tally_.several()) {
      // Several downloads send many events: the whole is shown at most ten
      // times a second, so that the run does not wait for the window.
      const gint64 now = g_get_monotonic_time();
      if (event.phase == ProgressEvent::Phase::Step && now - wholeShownAt_ < 100000) return;
      wholeShownAt_ = now;
      const RunProgress::Whole whole = tally_.whole();
      text = wholeRunStatusText(whole);
      wholePercent = whole.percent;
    } else if (event.kind == ProgressEvent::Kind::Download && event.phase == ProgressEvent::Phase::Step) {
      if (const auto one = tally_.download(event.name)) text = withSpeedAndTimeLeft(text, one->speed, one->secondsLeft);
    }
  }
  if (wholePercent >= 0) {
    post([wholePercent] {
      if (!launcherControls.progressBar) return;
      setProgressBarRange(launcherControls.progressBar, 0, 100);
      setProgressBarPosition(launcherControls.progressBar, wholePercent);
    });
  }
  if (!text.empty()) showStatusText(text);
}

void GtkFrontEnd::playGuideScene(int event) { playDesktopGuideScene(event); }

void GtkFrontEnd::endProcess(int exitCode) {
  // A fatal end never reports success, even when the last call succeeded.
  std::fflush(nullptr);
  ::_exit(exitCode != 0 ? exitCode : 1);
}

void GtkFrontEnd::beginClosing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  // Boxes the run still has open or waiting are answered Cancel and closed.
  waitingRunBoxes.clear();
  const std::set<GtkWidget *> open = openRunDialogs;
  for (GtkWidget *d : open)
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
}
