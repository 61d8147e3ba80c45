#pragma once
// The notice area's web view, built as its own module (pelora-notice.so beside
// the programs) so that the launcher loads the web engine's libraries only
// when the notice area makes its view, after the window's first paint. The
// module exports one C function returning this table.
#include <gtk/gtk.h>

// The module's file name, looked for in the program's own folder only.
constexpr const char *kNoticeModuleName = "pelora-notice.so";
// The exported function that hands out the table.
constexpr const char *kNoticeModuleEntry = "pelora_notice_web_view";
// Raised whenever the table changes shape: a module of another build is not used.
constexpr int kNoticeModuleVersion = 2;

extern "C" {

// Makes the page shown in place of a page that cannot be loaded from URI (the
// web engine's REASON): HTML allocated with g_malloc, or nullptr for the web
// engine's own page. DATA is the one given with it.
typedef gchar *(*NoticeFailurePage)(const char *uri, const char *reason, gpointer data);

struct NoticeWebViewModule {
  int version;
  // A new, floating web view: confined web content, downloads refused, and
  // responses it cannot show ignored. nullptr when none can be made.
  GtkWidget *(*newView)(void);
  // Whether WIDGET is a web view.
  gboolean (*isView)(GtkWidget *widget);
  // Points VIEW at URI (UTF-8, with scheme).
  void (*loadUri)(GtkWidget *view, const char *uri);
  // Stops what VIEW is loading.
  void (*stopLoading)(GtkWidget *view);
  // From now on a page of VIEW that cannot be loaded (no answer, no such
  // host; not a load stopped or refused) is replaced by what PAGE makes.
  void (*setFailurePage)(GtkWidget *view, NoticeFailurePage page, gpointer data);
};

typedef const NoticeWebViewModule *(*NoticeWebViewModuleEntry)(void);
}
