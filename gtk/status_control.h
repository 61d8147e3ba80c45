#pragma once
// The status text and the frame around it: opaque panels like the system's
// static controls (face colour, black text in the default GUI font, the frame
// with a thin border).
#include <gtk/gtk.h>

#include <string>

GtkWidget *createStatusControl(const char *text);
// Replaces the text; CR LF line ends are shown as line breaks.
void setStatusControlText(GtkWidget *status, const std::string &text);
// The text the control shows now.
std::string statusControlText(GtkWidget *status);

GtkWidget *createFrameControl();
