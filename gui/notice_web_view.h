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
constexpr int kNoticeModuleVersion = 1;

extern "C" {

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
};

typedef const NoticeWebViewModule *(*NoticeWebViewModuleEntry)(void);
}
