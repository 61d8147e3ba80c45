// For the comparison build only: the launcher without its web view, to show
// how much of the start-up and memory the web engine's libraries take.
#include "gtk/notice_window.h"

GtkWidget *createNoticeWindow(GtkFixed *, int, int, int, int, const char *, const NoticeColours &) { return nullptr; }
