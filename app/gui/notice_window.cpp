// Placeholder until the notice page is written: no notice area.
#include "app/gui/notice_window.h"

GtkWidget* createNoticeWindow(GtkFixed*, int, int, int, int, const char*) { return nullptr; }
